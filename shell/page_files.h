#pragma once

// The page files built into the program (everything under frontend/ but its tests and packages),
// served by the window's custom scheme and by the loopback test bridge.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace shell {

struct PageFile {
  std::string_view path;  // relative to the page root, "/" separated ("index.html", "assets/x.js")
  std::span<const unsigned char> bytes;
};

std::span<const PageFile> PageFiles();

// By request path: "" and "/" are the document; a leading "/" is ignored; null when not built in.
const PageFile* FindPageFile(std::string_view path);

// Content type by file extension; module scripts must be text/javascript or WebKit refuses them.
std::string_view MimeTypeFor(std::string_view path);

namespace detail {
extern const PageFile kPageFiles[];
extern const std::size_t kPageFileCount;
}  // namespace detail

}  // namespace shell
