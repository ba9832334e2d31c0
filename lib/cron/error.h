#pragma once
#include <string>

namespace tv::cron {

// A refused schedule or duration; `text` is meant for the person who wrote it.
struct Error {
  std::string text;
};

}  // namespace tv::cron
