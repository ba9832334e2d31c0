#pragma once
// The parsed form of a template. Positions are byte offsets into the
// template text, for the line and column of error messages.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/value.h"

namespace tadmin::common::zel::pkg::util::texttemplate::tree {

struct Pipe;

struct Operand {
  enum class Kind { kDot, kField, kVariable, kFunction, kLiteral, kPipe };
  Kind kind = Kind::kLiteral;
  std::size_t pos = 0;
  std::string name;                 // variable ("$x") or function name
  std::vector<std::string> fields;  // the chain after it: .A.B
  Value literal;
  std::shared_ptr<Pipe> pipe;  // a parenthesised pipeline
  std::string text;            // as written, for error context
};

struct Command {
  std::size_t pos = 0;
  std::vector<Operand> args;
  std::string text;
};

struct Pipe {
  std::size_t pos = 0;
  std::vector<std::string> decl;  // variables set by it
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
  std::string text;
};

struct Node;
using List = std::vector<Node>;

struct Node {
  enum class Kind { kText, kAction, kIf, kWith, kRange, kBreak, kContinue };
  Kind kind = Kind::kText;
  std::size_t pos = 0;
  std::string text;            // kText
  std::shared_ptr<Pipe> pipe;  // action and the three blocks
  std::shared_ptr<List> body;
  std::shared_ptr<List> else_body;  // may be null
};

}  // namespace tadmin::common::zel::pkg::util::texttemplate::tree
