/*
 * Makes owned documents, empty or copied; a null source gives an empty one.
 */
#include "docstore/engine/engine.h"

namespace docstore {

Doc NewDoc() { return Doc(bson_new()); }

Doc CopyDoc(const bson_t* src) { return Doc(src ? bson_copy(src) : bson_new()); }

}  // namespace docstore
