// SPDX-License-Identifier: BSD-2-Clause
// Card images: a file holding the card's common memory, then its attribute
// memory, as plain bytes (so cmp and hexdump work on it), each from card
// offset 0 to the end of its last region.
#pragma once

#include <cstdint>
#include <string>

#include "card.hpp"

namespace ksim {

// The image's size for the card's regions.
uint64_t image_size(const Card& card);

// Fills the card from the image at path; a missing file is an erased card.
// "" on success, else what is wrong with the file.  Through a symbolic link
// the image is its target, whose name goes to *target for the write-back;
// temporary files that a killed bench left of it are removed.
[[nodiscard]] std::string load_image(Card& card, const std::string& path, std::string* target);

// Writes the card to path through a temporary file renamed over it, so a
// crash at any point leaves the old image or the new one.  "" or the error.
std::string save_image(Card& card, const std::string& path);

}  // namespace ksim
