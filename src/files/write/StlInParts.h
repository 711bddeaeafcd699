// The STL text of a shape, made a part at a time (BytesInParts in FileSave.h) as it is saved.
#pragma once

#include <memory>
#include <string_view>

#include "files/io/FileSave.h"
#include "model/Shape.h"

namespace ruruziv {

// The bytes of shape.toStl() followed by `tail`. The vertex lines and the size of each part
// are made here, so that a face index outside its mesh throws FormatError here, before any
// byte goes anywhere; the shape must stay as it is while the parts are in use.
std::unique_ptr<BytesInParts> stlInParts(const Shape& shape, std::string_view tail = {});

}  // namespace ruruziv
