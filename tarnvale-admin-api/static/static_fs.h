#pragma once
// The web console compiled into the program: its built files, by path.
#include "lib/embed/embed.h"

namespace tadmin::static_fs {

const tv::embed::Tree& StaticFs();

}  // namespace tadmin::static_fs
