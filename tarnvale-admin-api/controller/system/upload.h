#pragma once
// Pictures the console uploads (avatars, application icons).
#include <boost/asio/awaitable.hpp>

#include "lib/http/router.h"

namespace tadmin::controller::system {

// Largest picture taken; the route's body limit leaves room for the form.
inline constexpr size_t kUploadLimit = 5 << 20;
inline constexpr size_t kUploadBodyLimit = kUploadLimit + (64 << 10);

// POST /common/upload, multipart field "file": png, jpg, jpeg, gif, webp,
// bmp or ico whose first bytes agree with the extension, at most
// kUploadLimit. Stored under a new name in the upload folder; answers its
// URL path below the upload prefix. Anything else answers 10000 "图片上传失败"
// and writes nothing.
boost::asio::awaitable<void> FileUpload(tv::http::Context& c);

}  // namespace tadmin::controller::system
