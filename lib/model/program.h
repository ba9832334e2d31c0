#pragma once
// The two programs write a few shared records with different keys: each
// knows a key the other never had. Such a record is one type for both, and
// its field list is given for the program that reads or writes it, so that
// neither one's stored documents nor its answers change.
namespace tv::model {

enum class Program { kGateway, kAdmin };

}  // namespace tv::model
