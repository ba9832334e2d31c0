// Whether a key was sent, the numeric and one-of rules, and multipart files.
#include "lib/bind/bind.h"

#include <gtest/gtest.h>

namespace tv::bind {
namespace {

// Without tags the JSON and query keys are the field names themselves. The optional fields tell
// "not sent" from zero, while for the plain ones an absent key and a zero value look alike.
struct Input {
  static constexpr const char* kTypeName = "Input";
  std::optional<int64_t> sex;
  std::optional<bool> on;
  int64_t pageNo = 0;
  std::string type;
  std::optional<FilePart> file;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Int("sex", r.sex);
    v.Bool("on", r.on);
    // omitempty stops the rules at 0, so pageNo=0 passes although it is below 1; -1 is non-zero
    // and goes on to fail gte.
    v.Int("pageNo", r.pageNo, {.binding = "omitempty,gte=1"});
    // The listed texts are compared with regard to case: "group" passes and "Group" fails.
    v.Text("type", r.type, {.binding = "omitempty,eq=default|eq=group|eq=account"});
    v.File("file", r.file);
  }
};

// Builds the validator's line for one failing field of Input; the record name is fixed in the
// text. For an eq list the tag is the whole list of alternatives, for gte it is the bare rule name
// without its number.
std::string Rule(const char* field, const char* tag) {
  return "Key: 'Input." + std::string(field) + "' Error:Field validation for '" + field + "' failed on the '" + tag +
         "' tag";
}

TEST(Bind, SentKeysAndRules) {
  const char* json = "application/json";
  struct Case {
    const char* what;
    Request req;
    std::string error;
    // A case that leaves out these last two members expects empty optionals, meaning that the key
    // was not sent.
    std::optional<int64_t> sex;
    std::optional<bool> on;
  } cases[] = {
      {"json: absent", {"POST", json, "", "{}"}, ""},
      {"json: null is not sent", {"POST", json, "", R"({"sex":null,"on":null})"}, ""},
      {"json: zero is sent", {"POST", json, "", R"({"sex":0,"on":false})"}, "", 0, false},
      {"query: absent", {"GET", "", "x=1", ""}, ""},
      {"query: empty value is sent", {"GET", "", "sex=&on=", ""}, "", 0, false},
      {"query: values", {"GET", "", "sex=2&on=true", ""}, "", 2, true},
      {"query: not a number", {"GET", "", "sex=a", ""}, "strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"query: the bad text is quoted", {"GET", "", "sex=a%22%0A", ""}, R"(strconv.ParseInt: parsing "a\"\n": invalid syntax)"},
      {"pageNo 0 passes", {"GET", "", "pageNo=0", ""}, ""},
      {"pageNo -1", {"GET", "", "pageNo=-1", ""}, Rule("pageNo", "gte")},
      {"type listed", {"GET", "", "type=group", ""}, ""},
      {"type empty passes", {"GET", "", "type=", ""}, ""},
      {"type unknown", {"GET", "", "type=other", ""}, Rule("type", "eq=default|eq=group|eq=account")},
      {"two failures, one line each", {"GET", "", "pageNo=-3&type=Group", ""},
       Rule("pageNo", "gte") + "\n" + Rule("type", "eq=default|eq=group|eq=account")},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since a field whose key is absent keeps the value it had
    // before binding.
    Input in;
    auto e = BindRequest(in, c.req);
    EXPECT_EQ(e.value_or(""), c.error) << c.what;
    // BindRequest fills the record before it checks the rules, so after an error the fields may
    // already hold values; they are compared only on success.
    if (c.error.empty()) {
      EXPECT_EQ(in.sex, c.sex) << c.what;
      EXPECT_EQ(in.on, c.on) << c.what;
    }
  }
}

// Puts required on optional fields, where presence decides and not the value: the validator passes
// has_value(), so a status of 0 satisfies the rule.
struct Need {
  static constexpr const char* kTypeName = "Need";
  std::optional<int64_t> status;
  std::optional<FilePart> file;
  std::string note;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Int("status", r.status, {.binding = "required"});
    v.File("file", r.file, {.binding = "required"});
    v.Text("note", r.note);
  }
};

TEST(Bind, RequiredOptionalAndFile) {
  // The file content holds a line "--x", which starts like a delimiter but is not the boundary
  // "--B", so it must stay in the content. The line break just before a real delimiter is not part
  // of the content.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--x\r\n"
      "--B--\r\n";
  Need n;
  // The status travels in the query of a POST while the rest is in the body, so this also checks
  // that both sources are bound together.
  auto e = BindRequest(n, {"POST", "multipart/form-data; boundary=B", "status=0", body});
  // The message, and with it *e, is evaluated only when the assertion fails, which is when e holds
  // a text.
  ASSERT_FALSE(e) << *e;
  EXPECT_EQ(n.status, 0);  // 0 is sent: required holds
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(n.file);
  EXPECT_EQ(n.file->filename, "a.png");
  EXPECT_EQ(n.file->content_type, "image/png");
  EXPECT_EQ(n.file->content, "\x89PNG\r\n--x");
  EXPECT_EQ(n.note, "hello");

  // A file field sent as text, and no status.
  Need m;
  // Without a filename the part counts as a text value, so the file field stays empty and required
  // fails on it.
  e = BindRequest(m, {"POST", "multipart/form-data; boundary=B", "",
                      "--B\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--B--\r\n"});
  ASSERT_TRUE(e);
  // Checking goes on after the first failure, and the lines follow the order of the fields in
  // Params. The field note has no rule and adds no line.
  EXPECT_EQ(*e, "Key: 'Need.status' Error:Field validation for 'status' failed on the 'required' tag\n"
                "Key: 'Need.file' Error:Field validation for 'file' failed on the 'required' tag");
}

// Needs no kTypeName of its own: the validator visits a sub-record with the outer record's name,
// so a failure here reads 'WithMeta.title'.
struct Meta {
  std::string title;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Text("title", r.title, {.binding = "required"});
  }
};
struct WithMeta {
  static constexpr const char* kTypeName = "WithMeta";
  double sortNo = 0;
  Meta meta;
  template <class V, class R>
  static void Params(V& v, R& r) {
    v.Double("sortNo", r.sortNo);
    // From JSON this reads an object member named meta; from a query it reads title directly
    // beside sortNo. The validator visits the sub-record either way, so a missing meta still fails
    // the rule on title.
    v.Doc("meta", r.meta);
  }
};

TEST(Bind, SubRecordAndFraction) {
  const char* json = "application/json";
  struct Case {
    const char* what;
    Request req;
    std::string error;  // empty: bound
    // Compared only when no error is expected. The fractions used, 2.5 and 1.25, are exact in
    // binary, so plain equality works.
    double sortNo;
    std::string title;
  } cases[] = {
      {"json object and fraction", {"POST", json, "", R"({"sortNo":2.5,"meta":{"title":"T"}})"}, "", 2.5, "T"},
      {"json whole number", {"POST", json, "", R"({"sortNo":3,"meta":{"Title":"T"}})"}, "", 3, "T"},
      {"sub-record's rule", {"POST", json, "", R"({"meta":{}})"}, "Key: 'WithMeta.title' Error:Field validation for 'title' failed on the 'required' tag"},
      {"absent sub-record still checked", {"POST", json, "", "{}"}, "Key: 'WithMeta.title' Error:Field validation for 'title' failed on the 'required' tag"},
      {"not an object", {"POST", json, "", R"({"meta":"x"})"}, "cannot unmarshal string into field meta of type struct"},
      {"member of the wrong type", {"POST", json, "", R"({"meta":{"title":1}})"}, "cannot unmarshal number into field title of type string"},
      {"text sortNo in json", {"POST", json, "", R"({"sortNo":"1","meta":{"title":"T"}})"}, "cannot unmarshal string into field sortNo of type float64"},
      {"query: flat keys", {"GET", "", "sortNo=1.25&title=Q", ""}, "", 1.25, "Q"},
      {"query: not a number", {"GET", "", "sortNo=1x&title=Q", ""}, "strconv.ParseFloat: parsing \"1x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    WithMeta in;
    auto e = BindRequest(in, c.req);
    EXPECT_EQ(e.value_or(""), c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_EQ(in.sortNo, c.sortNo) << c.what;
      EXPECT_EQ(in.meta.title, c.title) << c.what;
    }
  }
}

}  // namespace
}  // namespace tv::bind
