/*
 * Maps each codec error to a fixed English text; the view points at a string literal, so callers
 * may keep it.
 */
#include "lib/lzs/lzs_codec.h"

namespace tv::lzs {

std::string_view Message(Error e) {
  switch (e) {
    case Error::EmptyInput: return "lzs: empty input";
    case Error::EmptyDestination: return "lzs: empty destination buffer";
    case Error::DestinationTooSmall: return "lzs: result does not fit the destination";
    case Error::Truncated: return "lzs: stream ends before its end marker";
    case Error::Malformed: return "lzs: malformed stream";
    case Error::EmptyResult: return "lzs: empty result";
  }
  // Only a value cast from outside the enumerators gets here.
  return "lzs: unknown error";
}

}  // namespace tv::lzs
