/*
 * Copies pictures between GdkPixbuf and RgbaPicture, whose rows are packed without padding at four
 * bytes a pixel. Both directions copy, so source and result can be released independently.
 */
#pragma once
// Pixbufs to and from plain RGBA rows.

#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/screen_capture.hpp"

namespace vantorile::platform {

inline RgbaPicture rgba_of(GdkPixbuf* pixbuf) {
  // A pixbuf that is already RGBA only gains a reference, otherwise a converted copy is made.
  // Either way one reference is ours, and the single unref below fits both.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) && gdk_pixbuf_get_n_channels(pixbuf) == 4
                        ? GDK_PIXBUF(g_object_ref(pixbuf))
                        : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  RgbaPicture pic;
  if (rgba == nullptr) return pic;
  pic.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  pic.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  pic.rgba.resize(static_cast<std::size_t>(pic.width) * pic.height * 4);
  // Copied row by row because a pixbuf's stride may be larger than width * 4, while the target has
  // no gaps.
  for (std::uint32_t y = 0; y < pic.height; ++y) {
    std::memcpy(pic.rgba.data() + static_cast<std::size_t>(y) * pic.width * 4,
                px + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                static_cast<std::size_t>(pic.width) * 4);
  }
  g_object_unref(rgba);
  return pic;
}

// A pixbuf that owns a copy of the picture.
inline GdkPixbuf* pixbuf_of(const RgbaPicture& pic) {
  GBytes* bytes = g_bytes_new(pic.rgba.data(), pic.rgba.size());
  GdkPixbuf* out = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(pic.width),
                                             static_cast<int>(pic.height), static_cast<int>(pic.width) * 4);
  // The pixbuf holds its own reference to the bytes.
  g_bytes_unref(bytes);
  return out;
}

}  // namespace vantorile::platform
