/*
 * Turns an HTTP request into a Source, fills typed fields from it and checks them against tag
 * rules. Decode picks a reader by method and content type and leaves either a JSON-like tree or
 * lists of text values per name, plus uploaded files. Filler then looks up one named field at a
 * time in whichever form the Source holds and converts it, reporting mismatches through Fail.
 * Validator runs the comma-separated rules of a field's tag and gathers the failures as lines of
 * text. The decoders report trouble as an optional string, where nullopt means success, and the
 * tree readers refuse input nested past kMaxDepth.
 */
#include "lib/bind/bind.h"

#include <pugixml.hpp>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <strings.h>
#include <toml++/toml.h>

#include "lib/text/ascii_case.h"
#include "lib/text/go_quote.h"
#include "lib/text/hex.h"
#include "lib/text/trim.h"

namespace tv::bind {
namespace {

std::string LibraryText(const std::exception& e) {
  std::string s = e.what();
  if (auto p = s.find("] "); s.rfind("[json.exception", 0) == 0 && p != std::string::npos) s = s.substr(p + 2);
  return s;
}

// Query and URL-encoded form text; keeps the first error and goes on.
void ParseQuery(std::string_view q, std::map<std::string, std::vector<std::string>>& out,
                std::optional<std::string>& err) {
  // Decodes one key or value, with '+' as a space and "%41" as 'A'. A percent sign without two hex
  // digits after it yields nullopt, and the error quotes up to three characters from that sign,
  // fewer at the end of the text.
  auto unescape = [&err](std::string_view s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') r += ' ';
      else if (s[i] == '%') {
        if (i + 2 >= s.size() || tv::text::HexValue(s[i + 1]) < 0 || tv::text::HexValue(s[i + 2]) < 0) {
          if (!err) err = "invalid URL escape \"" + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))) + "\"";
          return std::optional<std::string>();
        }
        r += static_cast<char>(tv::text::HexValue(s[i + 1]) << 4 | tv::text::HexValue(s[i + 2]));
        i += 2;
      } else {
        r += s[i];
      }
    }
    return std::optional<std::string>(r);
  };
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Without a further '&' the rest becomes empty, which ends the loop after this pair.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A pair with a bad escape on either side is left out, while the pairs after it are still
    // collected. A pair without '=' is stored with an empty value, and a repeated key keeps its
    // values in order.
    if (k && v) out[*k].push_back(*v);
  }
}

// Finds name=value after a semicolon, so the text before the first one is never searched. The name
// must match in case, the value ends at the next semicolon, and one pair of enclosing double
// quotes is removed. A missing parameter and an empty one both return empty text.
std::string ParamOf(std::string_view content_type, std::string_view name) {
  size_t p = 0;
  while ((p = content_type.find(';', p)) != std::string_view::npos) {
    ++p;
    while (p < content_type.size() && content_type[p] == ' ') ++p;
    if (content_type.substr(p, name.size() + 1) == std::string(name) + "=") {
      std::string_view v = content_type.substr(p + name.size() + 1);
      v = v.substr(0, v.find(';'));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

// Text fields and file parts of a multipart body.
std::optional<std::string> ParseMultipart(const Request& req, std::map<std::string, std::vector<std::string>>& out,
                                          std::map<std::string, std::vector<FilePart>>& files) {
  std::string boundary = ParamOf(req.content_type, "boundary");
  if (boundary.empty()) return std::string("no multipart boundary param in Content-Type");
  std::string delim = "--" + boundary;
  std::string_view body = req.body;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::string("multipart: NextPart: EOF");
  pos += delim.size();
  // Each round starts with pos just behind a delimiter that was found in the body. So pos is at
  // most body.size(), a position substr still accepts, and a body that stops there gives the EOF
  // text.
  for (;;) {
    if (body.substr(pos, 2) == "--") return std::nullopt;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::string("multipart: NextPart: EOF");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::string("multipart: NextPart: EOF");
    std::string_view head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and does not end up in the part's content.
    size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return std::string("multipart: NextPart: EOF");
    std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    std::string name, filename, part_type;
    size_t line = 0;
    while (line < head.size()) {
      size_t e = head.find("\r\n", line);
      std::string_view h = head.substr(line, e == std::string_view::npos ? std::string_view::npos : e - line);
      if (h.size() > 20 && strncasecmp(h.data(), "Content-Disposition:", 20) == 0) {
        // ParamOf looks behind semicolons alone, so one is put in front to make the first item of
        // the header value searchable too.
        std::string hv = ";" + std::string(h.substr(20));
        name = ParamOf(hv, "name");
        filename = ParamOf(hv, "filename");
      } else if (h.size() > 13 && strncasecmp(h.data(), "Content-Type:", 13) == 0) {
        part_type = std::string(tv::text::TrimLeft(h.substr(13), " "));
      }
      if (e == std::string_view::npos) break;
      line = e + 2;
    }
    // A part without a file name is a text field, as browsers send them.
    if (!name.empty() && filename.empty()) out[name].push_back(std::string(content));
    if (!name.empty() && !filename.empty()) files[name].push_back({filename, part_type, std::string(content)});
    // Steps over the two line break characters and the delimiter, which restores the position the
    // top of the loop expects.
    pos = next + 2 + delim.size();
  }
}

std::string TooDeep() { return "nesting deeper than " + std::to_string(kMaxDepth) + " levels"; }

// Builds a tree from parser events (the JSON and MessagePack readers' SAX
// interface) with a stack of open containers instead of recursion; refuses
// to open a container past kMaxDepth, which also stops the reader.
class TreeBuilder {
 public:
  explicit TreeBuilder(nlohmann::json& root) : root_(root) {}
  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(nlohmann::json::number_integer_t v) { return Put(v); }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) { return Put(v); }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(nlohmann::json::binary_t& v) { return Put(nlohmann::json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(nlohmann::json::object()); }
  // The key waits here until Slot uses it for the next value. One string is enough for all levels,
  // because a nested container has taken its slot in the parent before its own keys arrive.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(nlohmann::json::array()); }
  bool end_array() { return Close(); }
  // Returning false stops the reader; the text kept here is what ReadTree hands back in place of
  // its general "syntax error".
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = LibraryText(e);
    return false;
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Where the next value goes; containers on the stack stay where they are
  // while their children are read, so the pointers hold.
  nlohmann::json* Slot(nlohmann::json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // A key seen twice gets the same slot again, so the last value wins.
    nlohmann::json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(nlohmann::json v) {
    Slot(std::move(v));
    return true;
  }
  bool Open(nlohmann::json v) {
    // The test comes before Slot, so a refused container is not added to the tree. Exactly
    // kMaxDepth containers may be open at once.
    if (open_.size() >= kMaxDepth) {
      error_ = TooDeep();
      return false;
    }
    open_.push_back(Slot(std::move(v)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  nlohmann::json& root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
  std::optional<std::string> error_;
};

// Runs a reader against a fresh tree and moves the result to out after everything has succeeded,
// so a failure halfway leaves the caller's value as it was. A recorded error is looked at before
// the plain false result because it says more.
template <class Read>
std::optional<std::string> ReadTree(nlohmann::json* out, Read read) {
  nlohmann::json tree;
  TreeBuilder b(tree);
  bool ok = false;
  try {
    ok = read(b);
  } catch (const std::exception& e) {
    return LibraryText(e);
  }
  if (b.error()) return b.error();
  if (!ok) return std::string("syntax error");
  *out = std::move(tree);
  return std::nullopt;
}

// YAML events into a tree, as the JSON builder does. Anchored values are
// kept for their aliases; the copies count against kMaxYamlAliasBytes, so a
// few bytes of aliases of aliases cannot grow into gigabytes. Map keys are
// the scalars' text as written.
class YamlBuilder : public YAML::EventHandler {
 public:
  explicit YamlBuilder(nlohmann::json& root) : root_(root) {}
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // The event carries no text, so a null used as a map key becomes the key "null".
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Scalar(mark, nullptr, "null", anchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Scalar(mark, Typed(tag, value), value, anchor);
  }
  // An anchor is entered in anchors_ when its value is complete, so a list that contains an alias
  // to itself finds nothing here and is refused. The cost is charged before the copy is made.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(mark, "alias of an unfinished anchor");
    Spend(mark, it->second.size);
    const Anchored& a = it->second;
    if (WantsKey()) {
      // Keys are text, and only scalars were kept with one; an alias to a list or map cannot serve
      // as a key.
      if (!a.text) throw YAML::ParserException(mark, "bad conversion");
      return TakeKey(*a.text);
    }
    Slot(a.value, a.size);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, nlohmann::json::array(), anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, nlohmann::json::object(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // One open list or map. Its anchor and mark are stored because the end events bring neither, and
  // Close needs both to keep the finished value.
  struct Frame {
    nlohmann::json* node;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t size = 16;  // what the node holds, roughly in bytes
    bool want_key = true;   // maps: the next event is a key
    std::string key;
  };
  struct Anchored {
    nlohmann::json value;
    std::size_t size;
    std::optional<std::string> text;  // a scalar's text, for use as a key
  };

  // Gives a plain scalar its type. The whole text must be an integer that fits int64, so "12"
  // becomes a number while "12x" and "+12" stay text. Of the booleans, the three listed spellings
  // of each are known.
  static nlohmann::json Typed(const std::string& tag, const std::string& s) {
    if (tag == "!") return s;  // quoted: always text
    int64_t i;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return i;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return s;
  }
  // The total runs over the whole document and is never lowered. Both storing an anchored value
  // and using an alias add to it. A list of size 1000 that is anchored and then aliased ten times
  // costs 1000 + 10 * 1000 = 11000.
  void Spend(const YAML::Mark& mark, std::size_t n) {
    copied_ += n;
    if (copied_ > kMaxYamlAliasBytes)
      throw YAML::ParserException(mark, "aliases expand past " + std::to_string(kMaxYamlAliasBytes) + " bytes");
  }
  void Keep(const YAML::Mark& mark, YAML::anchor_t anchor, const nlohmann::json& v, std::size_t size,
            std::optional<std::string> text = std::nullopt) {
    // Anchor 0 is the parser's mark for a value without an anchor, so ordinary values are neither
    // copied nor charged.
    if (anchor == 0) return;
    Spend(mark, size);
    anchors_[anchor] = {v, size, std::move(text)};
  }
  // True when the innermost open container is a map waiting for a key. Every scalar, alias and
  // container start asks this first, since the parser reports keys and values through the same
  // events.
  bool WantsKey() const { return !open_.empty() && open_.back().node->is_object() && open_.back().want_key; }
  void TakeKey(const std::string& text) {
    Frame& top = open_.back();
    top.key = text;
    top.size += text.size();
    top.want_key = false;
  }
  void Scalar(const YAML::Mark& mark, nlohmann::json v, const std::string& text, YAML::anchor_t anchor) {
    // The 8 stands for the node around the text, so "abc" counts 11. In a map {a: abc} the total
    // is 16 for the map, 1 for the key and 11 for the value, 28 in all.
    const std::size_t size = text.size() + 8;
    // Must come before the key test and the move below: an anchored key can then be aliased later,
    // and v is copied while it still holds its value.
    Keep(mark, anchor, v, size, text);
    if (WantsKey()) return TakeKey(text);
    Slot(std::move(v), size);
  }
  // The slot of the next value in the open container (a key is taken already).
  nlohmann::json* Slot(nlohmann::json v, std::size_t size) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = open_.back();
    top.size += size;
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return &top.node->back();
    }
    // The value completes the pair, so this map expects a key next. For a nested container this is
    // set on the parent before the child's frame is pushed, ready for when the child closes.
    top.want_key = true;
    nlohmann::json& slot = (*top.node)[top.key];
    slot = std::move(v);
    return &slot;
  }
  void Open(const YAML::Mark& mark, nlohmann::json v, YAML::anchor_t anchor) {
    if (open_.size() >= kMaxDepth) throw YAML::ParserException(mark, TooDeep());
    if (WantsKey()) throw YAML::ParserException(mark, "bad conversion");  // a map or list as a key
    // The size passed to Slot is 0 because the content is not known yet; Close adds it to the
    // parent. Slot runs before push_back, so it still sees the parent as the innermost frame.
    open_.push_back({Slot(std::move(v), 0), anchor, mark});
  }
  void Close() {
    // The frame is taken off first so that back() is the parent, whose size must include the
    // child's. With that, an anchor around many aliases is charged for the expanded content, not
    // for the few bytes written.
    Frame f = std::move(open_.back());
    open_.pop_back();
    if (!open_.empty()) open_.back().size += f.size;
    Keep(f.mark, f.anchor, *f.node, f.size);
  }

  nlohmann::json& root_;
  std::vector<Frame> open_;
  // Finished anchored values by the parser's anchor number, as full copies independent of the
  // tree.
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t copied_ = 0;
};

// How deep a TOML text can nest, bounded from above without building it:
// each component of a table header (twice, for arrays of tables), each
// component of the dotted keys on the way to a value, and each open array
// or inline table count one level. Strings and comments are skipped.
bool TomlWithinDepth(std::string_view s) {
  // The level of the current position is header + keys + open.size(). Under "[t]", the 1 in "x =
  // {a.b = 1}" has header 2, keys 3 for x, a and b, and one open brace, so 6.
  std::size_t header = 0, keys = 0;
  std::vector<std::pair<char, std::size_t>> open;  // '[' or '{', with the key levels outside it
  bool in_key = true, line_start = true;
  // Returns the index behind the string that starts at i, or the end of the text if it is not
  // closed. Dots, brackets and number signs inside strings must not be counted, so each quote goes
  // through here.
  auto skip_string = [&](std::size_t i) {
    const char q = s[i];
    const bool multi = s.substr(i, 3) == std::string(3, q);
    std::size_t j = i + (multi ? 3 : 1);
    for (; j < s.size(); ++j) {
      // Backslash escapes exist in double-quoted strings only; in single-quoted ones the backslash
      // is an ordinary character.
      if (q == '"' && s[j] == '\\') {
        ++j;
        continue;
      }
      if (s[j] != q) continue;
      if (!multi) return j + 1;
      if (s.substr(j, 3) == std::string(3, q)) {
        while (j + 3 < s.size() && s[j + 3] == q) ++j;  // quotes just before the closing ones
        return j + 3;
      }
    }
    return s.size();
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      i = skip_string(i);
      line_start = false;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    // A line break ends a key and value pair only outside brackets. Inside an array or inline
    // table it falls through to the white space case below.
    if (c == '\n' && open.empty()) {
      in_key = line_start = true;
      keys = 0;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // Only a bracket that comes first on its line, with nothing open, starts a header; elsewhere
    // it opens an array. For "[[a.b]]" the second bracket is passed over as a plain character, one
    // dot gives 2 components, and header becomes 4.
    if (c == '[' && line_start && open.empty()) {  // a table header: its components up to "]"
      std::size_t comps = 1;
      for (++i; i < s.size() && s[i] != ']' && s[i] != '\n';) {
        if (s[i] == '"' || s[i] == '\'') {
          i = skip_string(i);
          continue;
        }
        if (s[i] == '.') ++comps;
        ++i;
      }
      header = 2 * comps;
      if (header > kMaxDepth) return false;
      while (i < s.size() && s[i] == ']') ++i;
      line_start = false;
      continue;
    }
    line_start = false;
    // A dot stands for the component before it and '=' for the last one, so "a.b.c = 1" gives 3.
    // Dots in values, as in 1.5, are not counted because in_key is false by then.
    if (in_key && c == '.') ++keys;
    else if (in_key && c == '=') {
      ++keys;
      in_key = false;
    } else if (!in_key && (c == '[' || c == '{')) {
      // Remembers the key levels outside the bracket, so they can be restored at a comma or at the
      // closing bracket.
      open.emplace_back(c, keys);
      in_key = c == '{';
      if (header + keys + open.size() > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) {
        keys = open.back().second;
        open.pop_back();
      }
      in_key = false;
    } else if (c == ',' && !open.empty() && open.back().first == '{') {
      // The next key of an inline table starts from the outer levels again, so siblings do not add
      // up. In "x = {a.b = 1, c = 2}" keys goes 1, 3, back to 1, then 2.
      keys = open.back().second;
      in_key = true;
    }
    if (header + keys + open.size() > kMaxDepth) return false;
    ++i;
  }
  return true;
}

// Element nesting of a parsed XML document, walked without recursion.
bool XmlWithinDepth(const pugi::xml_document& doc) {
  std::size_t depth = 0;
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.first_child()) {
      if (++depth > kMaxDepth) return false;
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      --depth;
      if (n == doc) return true;
    }
    if (n) n = n.next_sibling();
  }
  return true;
}

// Recurses once per level, so Decode runs TomlWithinDepth on the text before it gets here. Dates
// and times have no branch and become null, which Text, Int and the other typed readers treat as
// not sent.
nlohmann::json FromToml(const toml::node& n) {
  if (auto* t = n.as_table()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [k, v] : *t) o[std::string(k.str())] = FromToml(v);
    return o;
  }
  if (auto* a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& v : *a) arr.push_back(FromToml(v));
    return arr;
  }
  if (auto* s = n.as_string()) return s->get();
  if (auto* i = n.as_integer()) return i->get();
  if (auto* b = n.as_boolean()) return b->get();
  if (auto* f = n.as_floating_point()) return f->get();
  return nullptr;
}

// The top value must be an object because Filler::Member looks fields up by key. A JSON body of
// "[1]" gives "cannot unmarshal array into the request record", and out is not touched.
std::optional<std::string> TreeFrom(nlohmann::json j, Match m, Source* out) {
  if (!j.is_object()) return std::string("cannot unmarshal ") + j.type_name() + " into the request record";
  out->is_tree = true;
  out->tree = std::move(j);
  out->match = m;
  return std::nullopt;
}

std::string TypeOf(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  return j.type_name();
}

// The whole text must be a number: empty text, spaces, a leading plus, trailing characters and
// values beyond int64 all give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DecodeJson(std::string_view body, Source* out) {
  // True for an empty body as well, so both empty and blank bodies report "EOF" and not a syntax
  // error.
  if (std::all_of(body.begin(), body.end(), [](unsigned char c) { return std::isspace(c); }))
    return std::string("EOF");
  nlohmann::json tree;
  if (auto e = ParseJson(body, &tree)) return e;
  return TreeFrom(std::move(tree), Match::JsonKey, out);
}

// Accepts any JSON value, not just objects; DecodeJson adds that demand through TreeFrom. The
// library reads strictly by default, so text after the first value is an error.
std::optional<std::string> ParseJson(std::string_view text, nlohmann::json* out) {
  return ReadTree(out, [&](TreeBuilder& b) { return nlohmann::json::sax_parse(text, &b); });
}

std::optional<std::string> ParseMsgpack(std::string_view bytes, nlohmann::json* out) {
  return ReadTree(out, [&](TreeBuilder& b) {
    return nlohmann::json::sax_parse(bytes, &b, nlohmann::json::input_format_t::msgpack);
  });
}

std::optional<std::string> Decode(const Request& req, Source* out) {
  std::string_view ct = req.content_type;
  // Cuts parameters off: "application/json; charset=utf-8" becomes "application/json". If neither
  // character occurs, both searches give npos and the text stays whole. The comparisons below are
  // exact, including case.
  ct = ct.substr(0, std::min(ct.find(';'), ct.find(' ')));
  // Handles the query and both kinds of form body. Errors from the body take precedence, because
  // it is parsed first and ParseQuery keeps the first error it meets.
  auto form = [&](bool multipart) -> std::optional<std::string> {
    out->is_tree = false;
    out->text_by_form_tag = true;
    std::optional<std::string> err;
    std::map<std::string, std::vector<std::string>> body_values, query_values;
    bool with_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (multipart) {
      if (auto e = ParseMultipart(req, body_values, out->files)) return e;
    } else if (with_body && ct == "application/x-www-form-urlencoded") {
      ParseQuery(req.body, body_values, err);
    }
    ParseQuery(req.query, query_values, err);
    if (err) return err;
    // Body values come first, so they win over the query for one key.
    out->text = std::move(body_values);
    // With a=1 in the body and a=2 in the query, the list is {1, 2}: single-value readers take the
    // 1, and TextList gets both.
    for (auto& [k, vs] : query_values)
      for (auto& v : vs) out->text[k].push_back(std::move(v));
    return std::nullopt;
  };
  // For GET the content type and the body play no part; the fields come from the query alone.
  if (req.method == "GET") return form(false);
  bool empty = std::all_of(req.body.begin(), req.body.end(), [](unsigned char c) { return std::isspace(c); });
  if (ct == "application/json") return DecodeJson(req.body, out);
  if (ct == "application/xml" || ct == "text/xml") {
    if (empty) return std::string("EOF");
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(req.body.data(), req.body.size());
    if (!r) return std::string("XML syntax error: ") + r.description();
    // Checked right after parsing, before any content is copied to out.
    if (!XmlWithinDepth(doc)) return "XML: " + TooDeep();
    out->is_tree = false;
    // Makes Values use the field name instead of the form tag, and makes Int trim the element
    // text.
    out->text_by_form_tag = false;
    // Takes the direct child elements of the root, whatever the root is called. Repeated elements
    // collect under one name, and child elements further down are not visited.
    for (pugi::xml_node c : doc.document_element().children())
      if (c.type() == pugi::node_element) out->text[c.name()].push_back(c.child_value());
    return std::nullopt;
  }
  if (ct == "application/toml") {
    // The reader itself bounds arrays and inline tables, not dotted keys.
    if (!TomlWithinDepth(req.body)) return "TOML: " + TooDeep();
    try {
      toml::table t = toml::parse(req.body);
      return TreeFrom(FromToml(t), Match::FieldNameAnyCase, out);
    } catch (const toml::parse_error& e) {
      return std::string(e.description());
    }
  }
  if (ct == "application/x-yaml") {
    nlohmann::json tree;
    try {
      std::istringstream in(req.body);
      YAML::Parser parser(in);
      YamlBuilder b(tree);
      // Reads the first document of the stream. A body without one leaves tree null.
      parser.HandleNextDocument(b);
    } catch (const YAML::Exception& e) {
      return std::string(e.what());
    }
    // An empty YAML body counts as a record with no fields, unlike JSON, XML and MessagePack,
    // where it is "EOF".
    if (tree.is_null()) return TreeFrom(nlohmann::json::object(), Match::FieldNameLower, out);
    return TreeFrom(std::move(tree), Match::FieldNameLower, out);
  }
  if (ct == "application/msgpack" || ct == "application/x-msgpack") {
    // Tests for no bytes at all, not for white space, since a byte that looks like a space is data
    // in a binary format.
    if (req.body.empty()) return std::string("EOF");
    nlohmann::json tree;
    if (auto e = ParseMsgpack(req.body, &tree)) return e;
    return TreeFrom(std::move(tree), Match::JsonKey, out);
  }
  if (ct == "application/x-protobuf") return std::string("request record is not a protocol buffers message");
  if (ct == "multipart/form-data") return form(true);
  // Any other content type, or none, ends up here. Its body is read only if it is URL-encoded and
  // the method is POST, PUT or PATCH; otherwise the query alone supplies the fields.
  return form(false);
}

// --- Filler ---------------------------------------------------------------------

const nlohmann::json* Filler::Member(const char* name, Tags t) const {
  const nlohmann::json& obj = src_.tree;
  if (src_.match == Match::FieldNameLower) {
    auto it = obj.find(tv::text::Lower(name));
    return it == obj.end() ? nullptr : &*it;
  }
  std::string key = src_.match == Match::JsonKey && t.json ? t.json : name;
  if (src_.match == Match::JsonKey) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  // The lengths must be equal first, because strncasecmp looks at key.size() characters only and
  // would take "idx" for "id".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key().size() == key.size() && strncasecmp(it.key().data(), key.data(), key.size()) == 0) return &*it;
  return nullptr;
}

// Returns null for a name with an empty list too, so callers can use front() without a further
// test.
const std::vector<std::string>* Filler::Values(const char* name, Tags t) const {
  std::string key = src_.text_by_form_tag && t.form ? t.form : name;
  auto it = src_.text.find(key);
  return it == src_.text.end() || it->second.empty() ? nullptr : &it->second;
}

void Filler::Text(const char* name, std::string& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    // A missing or null field leaves v alone, so a default set by the caller survives. The other
    // typed readers follow the same rule.
    if (!m || m->is_null()) return;
    if (m->is_string()) v = m->get<std::string>();
    else Fail("cannot unmarshal " + TypeOf(*m) + " into field " + name + " of type string");
    return;
  }
  if (auto* vals = Values(name, t)) v = vals->front();
}

void Filler::Int(const char* name, int64_t& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    if (!m || m->is_null()) return;
    // Numbers with a fraction part in the tree's type, such as 3.0, are not integers here and are
    // refused.
    if (m->is_number_integer()) v = m->get<int64_t>();
    else Fail("cannot unmarshal " + TypeOf(*m) + " into field " + name + " of type int64");
    return;
  }
  if (auto* vals = Values(name, t)) {
    std::string s = vals->front();
    if (!src_.text_by_form_tag) {  // XML trims the element text
      s = std::string(tv::text::Trim(s, " \t\r\n"));
    }
    // An empty form value, as in "n=", reads as 0, whereas an empty XML element goes on to
    // ParseInt and fails.
    if (s.empty() && src_.text_by_form_tag) s = "0";
    if (auto i = ParseInt(s)) v = *i;
    else Fail("strconv.ParseInt: parsing " + tv::text::GoQuote(s) + ": invalid syntax");
  }
}

void Filler::Bool(const char* name, bool& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    if (!m || m->is_null()) return;
    if (m->is_boolean()) v = m->get<bool>();
    else Fail("cannot unmarshal " + TypeOf(*m) + " into field " + name + " of type bool");
    return;
  }
  if (auto* vals = Values(name, t)) {
    std::string s = vals->front();
    if (s.empty()) s = "false";
    if (auto b = ParseBool(s)) v = *b;
    else Fail("strconv.ParseBool: parsing " + tv::text::GoQuote(s) + ": invalid syntax");
  }
}

void Filler::Double(const char* name, double& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    if (!m || m->is_null()) return;
    // Integers are accepted as well, so 3 and 3.0 both fill the field.
    if (m->is_number()) v = m->get<double>();
    else Fail("cannot unmarshal " + TypeOf(*m) + " into field " + name + " of type float64");
    return;
  }
  if (auto* vals = Values(name, t)) {
    std::string s = vals->front();
    if (s.empty()) s = "0";
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be used up; "1.5x" is refused and v keeps its value.
    if (ec == std::errc() && end == s.data() + s.size()) v = d;
    else Fail("strconv.ParseFloat: parsing " + tv::text::GoQuote(s) + ": invalid syntax");
  }
}

std::string Filler::NotAnObject(const nlohmann::json& m, const char* name) {
  return "cannot unmarshal " + TypeOf(m) + " into field " + name + " of type struct";
}

void Filler::TextList(const char* name, std::vector<std::string>& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    if (!m || m->is_null()) return;
    if (!m->is_array()) return Fail("cannot unmarshal " + TypeOf(*m) + " into field " + name + " of type []string");
    // The list is replaced, not extended, and is cleared once the member is known to be an array.
    // For ["a", 1] the "a" is already in v when the 1 is refused.
    v.clear();
    for (const auto& e : *m) {
      if (!e.is_string()) return Fail("cannot unmarshal " + TypeOf(e) + " into field " + name + " of type string");
      v.push_back(e.get<std::string>());
    }
    return;
  }
  if (auto* vals = Values(name, t)) v = *vals;
}

// Tells an absent field from one sent with an empty value: "a=" counts as sent, a null in a tree
// does not.
bool Filler::Sent(const char* name, Tags t) const {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    return m && !m->is_null();
  }
  return Values(name, t) != nullptr;
}

// An absent field leaves the optional as it is, so callers can tell it from a sent 0. The inner
// call takes a plain int64_t and so picks the other overload, not this one again.
void Filler::Int(const char* name, std::optional<int64_t>& v, Tags t) {
  if (!Sent(name, t)) return;
  int64_t x = v.value_or(0);
  Int(name, x, t);
  v = x;
}

void Filler::Bool(const char* name, std::optional<bool>& v, Tags t) {
  if (!Sent(name, t)) return;
  bool x = v.value_or(false);
  Bool(name, x, t);
  v = x;
}

void Filler::Text(const char* name, std::optional<std::string>& v, Tags t) {
  if (!Sent(name, t)) return;
  std::string x = v.value_or("");
  Text(name, x, t);
  v = std::move(x);
}

// Files come from multipart bodies alone and are found by the form tag, or the name without one.
// Of several files under one name the first is taken.
void Filler::File(const char* name, std::optional<FilePart>& v, Tags t) {
  auto it = src_.files.find(t.form ? t.form : name);
  if (it != src_.files.end() && !it->second.empty()) v = it->second.front();
}

void Filler::Json(const char* name, nlohmann::json& v, Tags t) {
  if (src_.is_tree) {
    const nlohmann::json* m = Member(name, t);
    // Copies the whole subtree, and a null is copied too, unlike in the typed readers. From form
    // or XML text the value becomes a JSON string and is not parsed.
    if (m) v = *m;
    return;
  }
  if (auto* vals = Values(name, t)) v = vals->front();
}

// --- Validator ------------------------------------------------------------------

std::string FieldError(const char* type_name, const char* field, const char* rule) {
  std::string key = type_name && *type_name ? std::string(type_name) + "." + field : std::string(field);
  return "Key: '" + key + "' Error:Field validation for '" + field + "' failed on the '" + rule + "' tag";
}

namespace {

// One "eq=A|eq=B" alternative list against the value.
bool MatchesOneOf(std::string_view rule, const std::string* text, std::optional<int64_t> number) {
  while (!rule.empty()) {
    size_t bar = rule.find('|');
    std::string_view alt = rule.substr(0, bar);
    rule = bar == std::string_view::npos ? std::string_view() : rule.substr(bar + 1);
    if (!alt.starts_with("eq=")) continue;
    alt.remove_prefix(3);
    if (text && *text == alt) return true;
    // The test of number first matters: with no number and an alternative that is not one, both
    // sides would be nullopt and compare equal.
    if (number && ParseInt(alt) == number) return true;
  }
  return false;
}

}  // namespace

// Applies the rules from left to right and stops at the first failure, so a field adds at most one
// line per call. Order counts: in "omitempty,eq=A|eq=B" an empty value ends the check before eq is
// tried. Rules not named below are passed over.
void Validator::Check(const char* name, bool present, Tags t, const std::string* text, std::optional<int64_t> number,
                      std::optional<bool> non_zero) {
  const char* rules = validate_ ? t.validate : t.binding;
  if (!rules) return;
  // A value can be present and still zero, so callers may give the two separately; required looks
  // at present, omitempty at nonzero.
  const bool nonzero = non_zero.value_or(present);
  auto fail = [&](std::string_view tag) {
    if (!errors_.empty()) errors_ += '\n';
    errors_ += FieldError(type_, name, std::string(tag).c_str());
  };
  std::string_view rs = rules;
  while (!rs.empty()) {
    size_t comma = rs.find(',');
    std::string_view rule = rs.substr(0, comma);
    rs = comma == std::string_view::npos ? std::string_view() : rs.substr(comma + 1);
    if (rule == "omitempty") {
      if (!nonzero) return;
    } else if (rule == "required") {
      if (!present) return fail(rule);
    } else if (rule.starts_with("gte=")) {
      auto bound = ParseInt(rule.substr(4));
      // Passes when there is no number to compare or the bound is not an integer. The message
      // names just "gte", while eq reports its whole rule, such as "eq=A|eq=B".
      if (number && bound && *number < *bound) return fail("gte");
    } else if (rule.starts_with("eq=")) {
      if (!MatchesOneOf(rule, text, number)) return fail(rule);
    }
  }
}

}  // namespace tv::bind
