// Execution of a parsed template against a Value.
#include <string>
#include <utility>
#include <vector>

#include "tarnvale-admin-api/common/zel/pkg/util/texttemplate/template.h"

namespace tadmin::common::zel::pkg::util::texttemplate::detail {

namespace {

using Kind = Value::Kind;

// Thrown by State::Fail and turned into an error result by ExecuteTree, so it doesn't leave this
// code. pos is a position in the template text, and context is the piece of template being
// evaluated.
struct ExecError {
  std::size_t pos;
  std::string context;
  std::string message;
};

// Thrown by the break and continue nodes to unwind nested bodies up to the nearest WalkRange.
struct BreakSignal {};
struct ContinueSignal {};

// One run of a template: walks the tree, appends to out_ and keeps variables on a stack. A scope
// ends by cutting vars_ back to the size it had at the start, so lookups go from the back to find
// the innermost name. The object serves a single Run, since that moves the output away, and it
// holds references to the template and functions, which must outlive it.
class State {
 public:
  State(const Template& t, std::string_view text, const FuncMap& funcs, Escaping esc)
      : t_(t), text_(text), funcs_(funcs), esc_(esc) {}

  std::string Run(const tree::List& root, const Value& data) {
    // "$" lies at the bottom of the stack, below every mark, so it stays visible in all scopes.
    vars_.push_back({"$", data});
    Walk(root, data);
    return std::move(out_);
  }

 private:
  [[noreturn]] void Fail(std::size_t pos, const std::string& context, std::string msg) {
    throw ExecError{pos, context, std::move(msg)};
  }

  void Walk(const tree::List& list, const Value& dot) {
    for (const auto& n : list) WalkNode(n, dot);
  }

  void WalkNode(const tree::Node& n, const Value& dot) {
    switch (n.kind) {
      case tree::Node::Kind::kText:
        out_ += n.text;
        return;
      case tree::Node::Kind::kAction: {
        Value v = EvalPipe(dot, *n.pipe);
        // An action that declares or assigns prints nothing. A variable it declares lives until
        // the enclosing if, with or range cuts the stack.
        if (n.pipe->decl.empty()) Print(v);
        return;
      }
      case tree::Node::Kind::kIf:
      case tree::Node::Kind::kWith: {
        // Marked before the pipe runs, so a variable declared in the condition is visible in both
        // branches and gone afterwards.
        std::size_t mark = vars_.size();
        Value v = EvalPipe(dot, *n.pipe);
        if (v.Truth()) {
          Walk(*n.body, n.kind == tree::Node::Kind::kWith ? v : dot);
        } else if (n.else_body) {
          Walk(*n.else_body, dot);
        }
        vars_.resize(mark);
        return;
      }
      case tree::Node::Kind::kRange:
        WalkRange(n, dot);
        return;
      case tree::Node::Kind::kBreak:
        throw BreakSignal{};
      case tree::Node::Kind::kContinue:
        throw ContinueSignal{};
    }
  }

  // Runs the body once per list element, map entry or integer from 0 up to the value, with the
  // element as dot. One declared name gets the element, two get key and element. A range over the
  // integer 3 gives 0, 1, 2 as both.
  void WalkRange(const tree::Node& n, const Value& dot) {
    std::size_t mark = vars_.size();
    const tree::Pipe& pipe = *n.pipe;
    // The declared names take the key and the element, not the whole value.
    tree::Pipe bare = pipe;
    bare.decl.clear();
    Value v = EvalPipe(dot, bare);
    auto one = [&](const Value& key, const Value& elem) {
      if (pipe.decl.size() == 1) {
        vars_.push_back({pipe.decl[0], elem});
      } else if (pipe.decl.size() == 2) {
        vars_.push_back({pipe.decl[0], key});
        vars_.push_back({pipe.decl[1], elem});
      }
      bool stop = false;
      try {
        Walk(*n.body, elem);
      } catch (const BreakSignal&) {
        stop = true;
      } catch (const ContinueSignal&) {
      }
      // Also drops variables left by inner scopes that a break or continue jumped out of before
      // they could cut the stack.
      vars_.resize(mark);
      return !stop;
    };
    bool any = false;
    switch (v.kind()) {
      case Kind::kList:
        for (std::size_t i = 0; i < v.AsList().size(); ++i) {
          any = true;
          if (!one(Value::Int(static_cast<std::int64_t>(i)), v.AsList()[i])) break;
        }
        break;
      case Kind::kMap:
        for (const auto& [k, e] : v.AsMap()) {
          any = true;
          if (!one(Value::String(k), e)) break;
        }
        break;
      case Kind::kInt:
        for (std::int64_t i = 0; i < v.AsInt(); ++i) {
          any = true;
          if (!one(Value::Int(i), Value::Int(i))) break;
        }
        break;
      case Kind::kInvalid:
      case Kind::kNil:
        break;
      default:
        Fail(n.pos, "range", "range can't iterate over " + v.Print());
    }
    vars_.resize(mark);
    // The else branch runs only when there was nothing to iterate, with the outer dot; a break in
    // the first round still counts as iterating.
    if (!any && n.else_body) Walk(*n.else_body, dot);
  }

  void Print(const Value& v) {
    // HTML mode escapes values and leaves out nil and invalid ones; the fixed template text in
    // WalkNode doesn't pass through here.
    if (esc_ == Escaping::kHtml) {
      if (v.kind() == Kind::kInvalid || v.kind() == Kind::kNil) return;
      out_ += HtmlEscape(v.Print());
      return;
    }
    out_ += v.Print();
  }

  // Runs the commands from left to right, handing each result to the next command as its last
  // argument, then stores the final value under the declared names.
  Value EvalPipe(const Value& dot, const tree::Pipe& pipe) {
    Value v;
    bool have = false;
    for (const auto& cmd : pipe.cmds) {
      v = EvalCommand(dot, cmd, have ? &v : nullptr);
      have = true;
    }
    for (const auto& name : pipe.decl) {
      if (pipe.assign) {
        // Assignment changes the innermost variable of that name, so a loop body can update one
        // declared outside it; a declaration pushes a new entry that hides the older one.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.push_back({name, v});
      }
    }
    return v;
  }

  // Evaluates one command of a pipe; final is the previous command's result, or null for the
  // first. Only functions take arguments, so a field, variable or literal that has any, or that
  // receives a piped value, is an error.
  Value EvalCommand(const Value& dot, const tree::Command& cmd, const Value* final) {
    const tree::Operand& first = cmd.args.front();
    if (first.kind == tree::Operand::Kind::kFunction) return CallFunction(dot, first.name, cmd, 1, final);
    if (cmd.args.size() > 1 || final) {
      if (first.kind == tree::Operand::Kind::kField) {
        Fail(first.pos, cmd.text, first.fields.back() + " is not a method but has arguments");
      }
      Fail(first.pos, cmd.text, "can't give argument to non-function " + first.text);
    }
    return EvalOperand(dot, first);
  }

  Value EvalOperand(const Value& dot, const tree::Operand& op) {
    Value base;
    switch (op.kind) {
      case tree::Operand::Kind::kDot: return dot;
      case tree::Operand::Kind::kField: base = dot; break;
      case tree::Operand::Kind::kVariable: base = Variable(op); break;
      case tree::Operand::Kind::kLiteral: return op.literal;
      case tree::Operand::Kind::kFunction: {
        // A function used as an operand has no arguments of its own, so it is wrapped in a command
        // whose only entry is its name.
        tree::Command cmd{op.pos, {op}, op.text};
        return CallFunction(dot, op.name, cmd, 1, nullptr);
      }
      case tree::Operand::Kind::kPipe: base = EvalPipe(dot, *op.pipe); break;
    }
    // Resolves a chain such as .a.b one name at a time, each on the value found before.
    for (const auto& f : op.fields) base = FieldOf(base, f, op);
    return base;
  }

  Value Variable(const tree::Operand& op) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == op.name) return it->second;
    }
    Fail(op.pos, op.text, "undefined variable: " + op.name);
  }

  // Looks up one name in a value. A missing map key gives an invalid value, and a field of an
  // invalid value is invalid again, so .a.b passes quietly when the map has no "a". A missing
  // record field, nil and the other kinds stop the run with an error.
  Value FieldOf(const Value& v, const std::string& name, const tree::Operand& op) {
    switch (v.kind()) {
      case Kind::kInvalid: return Value();
      case Kind::kMap: {
        auto it = v.AsMap().find(name);
        return it == v.AsMap().end() ? Value() : it->second;
      }
      case Kind::kRecord:
        if (const Value* f = v.Field(name)) return *f;
        Fail(op.pos, op.text, "can't evaluate field " + name + " in type " + v.TypeName());
      case Kind::kNil:
        Fail(op.pos, op.text, "nil pointer evaluating interface {}." + name);
      default:
        Fail(op.pos, op.text, "can't evaluate field " + name + " in type " + v.TypeName());
    }
  }

  // Calls a function with the operands of cmd starting at from, plus final as the last argument
  // when there is one. For "x" | printf "%s" the arguments are "%s" and then "x". Count and kinds
  // are checked before the call, because the builtins index their arguments without checking.
  Value CallFunction(const Value& dot, const std::string& name, const tree::Command& cmd, std::size_t from,
                     const Value* final) {
    std::size_t argc = cmd.args.size() - from + (final ? 1 : 0);
    // and / or stop at the first argument that decides.
    if (name == "and" || name == "or") {
      if (argc < 1) Fail(cmd.pos, cmd.text, "wrong number of args for " + name + ": want at least 1 got 0");
      Value v;
      for (std::size_t i = from; i < cmd.args.size(); ++i) {
        v = EvalOperand(dot, cmd.args[i]);
        // "or" returns the first true argument and "and" the first false one; later operands
        // aren't evaluated. If none decides, the last value is the result, the piped one included.
        if (v.Truth() == (name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    const Function* fn = nullptr;
    // The caller's functions come first and can replace a builtin, except for and / or, which were
    // handled above.
    if (auto it = funcs_.find(name); it != funcs_.end()) fn = &it->second;
    else if (auto b = Builtins().find(name); b != Builtins().end()) fn = &b->second;
    if (!fn) Fail(cmd.pos, cmd.text, "\"" + name + "\" is not a defined function");
    std::size_t want = fn->params.size();
    // The variadic parameter may be left empty: printf has two parameters, so it needs at least 1
    // argument, and 0 + 1 < 2 is refused.
    if (fn->variadic ? argc + 1 < want : argc != want) {
      std::string w = fn->variadic ? "at least " + std::to_string(want - 1) : std::to_string(want);
      Fail(cmd.pos, cmd.text, "wrong number of args for " + name + ": want " + w + " got " + std::to_string(argc));
    }
    std::vector<Value> args;
    args.reserve(argc);
    for (std::size_t i = from; i < cmd.args.size(); ++i) args.push_back(EvalOperand(dot, cmd.args[i]));
    if (final) args.push_back(*final);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Arguments beyond the parameter list are checked against the last, variadic parameter.
      Kind k = fn->params.empty() ? Kind::kInvalid : fn->params[std::min(i, fn->params.size() - 1)];
      if (k == Kind::kInvalid || args[i].kind() == k) continue;
      std::string want_t = Value::String("").TypeName();
      if (k == Kind::kInt) want_t = "int";
      if (k == Kind::kBool) want_t = "bool";
      if (k == Kind::kFloat) want_t = "float64";
      // A piped argument has no operand in this command, so its error points at the command.
      std::size_t at = i + from < cmd.args.size() ? cmd.args[i + from].pos : cmd.pos;
      std::string got = args[i].kind() == Kind::kInvalid ? "invalid value" : args[i].TypeName();
      Fail(at, cmd.text, "wrong type for value; expected " + want_t + "; got " + got);
    }
    auto r = fn->call(args);
    if (!r) Fail(cmd.pos, cmd.text, "error calling " + name + ": " + r.error().What());
    return std::move(*r);
  }

  const Template& t_;
  std::string_view text_;
  const FuncMap& funcs_;
  Escaping esc_;
  std::string out_;
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// Runs the tree and turns the exceptions thrown by State into error results. On failure the output
// written so far is dropped with the State.
errors::Result<std::string> ExecuteTree(const Template& t, std::string_view text, const tree::List& root,
                                        const FuncMap& funcs, Escaping escaping, const Value& data) {
  try {
    State s(t, text, funcs, escaping);
    return s.Run(root, data);
  } catch (const ExecError& e) {
    std::string context = e.context;
    // A long context is cut to its first 20 bytes, followed by three dots.
    if (context.size() > 20) context = context.substr(0, 20) + "...";
    return errors::Fail("template: " + Location(t.Name(), text, e.pos, true) + ": executing \"" + t.Name() +
                        "\" at <" + context + ">: " + e.message);
  } catch (const BreakSignal&) {
    return errors::Fail("template: " + t.Name() + ": {{break}} outside {{range}}");
  } catch (const ContinueSignal&) {
    return errors::Fail("template: " + t.Name() + ": {{continue}} outside {{range}}");
  }
}

}  // namespace tadmin::common::zel::pkg::util::texttemplate::detail
