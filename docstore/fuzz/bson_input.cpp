/*
 * Reads the input as one or two BSON documents back to back and runs the engine on them: the first
 * serves as the specification for each part, the second as the data it acts on. A specification
 * that a part refuses to compile is skipped, and results are thrown away. The process aborts when
 * the reader accepts what libbson rejects, or when comparing two documents in both orders gives
 * answers that disagree.
 */
#include "docstore/fuzz/fuzz_inputs.h"

#include "docstore/engine/bson_check.h"
#include "docstore/engine/engine.h"
#include "docstore/storage/index_keys.h"

#include <cstdlib>
#include <cstring>

namespace docstore::fuzz {
namespace {

// The first document, its size, when the reader accepts it.
bool Accepted(const uint8_t* data, size_t size, bson_t* out) {
  if (!CheckBson(data, size)) return false;
  int32_t len = 0;
  // The copy needs four bytes, so CheckBson has to run first. The length is stored little-endian
  // and may be below size; the rest is left for a second document. out borrows data and copies
  // nothing.
  std::memcpy(&len, data, 4);
  len = static_cast<int32_t>(BSON_UINT32_FROM_LE(static_cast<uint32_t>(len)));
  // What the reader accepts, libbson must be able to walk to the end, and
  // every key and string in it is UTF-8.
  if (!bson_init_static(out, data, static_cast<size_t>(len)) ||
      !bson_validate(out, static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL),
                     nullptr)) {
    std::abort();
  }
  return true;
}

void Exercise(const bson_t* spec, const bson_t* doc) {
  char* json = bson_as_canonical_extended_json(doc, nullptr);
  bson_free(json);
  if (auto m = Matcher::Compile(spec)) {
    (void)m->Matches(doc);
    (void)m->EqualityFields();
  }
  if (auto s = SortSpec::Compile(spec)) {
    (void)s->Key(doc);
    (void)s->Compare(doc, spec);
  }
  if (auto p = Projection::Compile(spec)) (void)p->ApplyChecked(doc);
  if (auto u = Update::Compile(spec)) {
    (void)u->Apply(doc, false);
    (void)u->Apply(doc, true);
  }
  (void)UpsertSeed(spec);
  if (auto p = Pipeline::Compile(spec)) {
    std::vector<Doc> input;
    input.push_back(CopyDoc(doc));
    input.push_back(CopyDoc(spec));
    (void)p->Run(std::move(input));
  }
  bson_iter_t it;
  if (bson_iter_init(&it, spec)) {
    storage::IndexInfo index;
    // Up to three fields become an index, with directions ascending, descending, ascending, so
    // that both key encodings are used.
    while (bson_iter_next(&it) && index.fields.size() < 3) {
      std::string key;
      AppendKeyString(key, *bson_iter_value(&it), index.fields.size() % 2 == 1);
      (void)ValuesAtPath(doc, bson_iter_key(&it));
      index.fields.push_back({bson_iter_key(&it), index.fields.size() % 2 == 1});
    }
    if (auto keys = storage::KeysOf(index, doc)) {
      for (const auto& k : *keys) (void)storage::DupKeyText(index, k);
    }
  }
  bson_value_t a{}, b{};
  a.value_type = b.value_type = BSON_TYPE_DOCUMENT;
  a.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(spec));
  a.value.v_doc.data_len = spec->len;
  b.value.v_doc.data = const_cast<uint8_t*>(bson_get_data(doc));
  b.value.v_doc.data_len = doc->len;
  int ab = CompareValues(a, b), ba = CompareValues(b, a);
  // Swapping the sides must flip the sign: -1 one way needs a positive result the other way, and 0
  // needs 0.
  if ((ab < 0 && ba <= 0) || (ab > 0 && ba >= 0) || (ab == 0 && ba != 0)) std::abort();
  (void)storage::ShellText(doc);
}

}  // namespace

void FeedBson(const uint8_t* data, size_t size) {
  bson_t spec;
  if (!Accepted(data, size, &spec)) return;
  // A second document after the first is the data the first one acts on.
  bson_t doc;
  // Without a usable second document, the first one acts on itself.
  if (spec.len < size && Accepted(data + spec.len, size - spec.len, &doc)) {
    Exercise(&spec, &doc);
  } else {
    Exercise(&spec, &spec);
  }
}

}  // namespace docstore::fuzz
