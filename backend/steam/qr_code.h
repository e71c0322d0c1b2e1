#pragma once

// QR codes for the sign-in by the Steam app: the challenge URL drawn as an SVG image that the page
// shows as it is (a data: URL), made here with libqrencode, never by a network service.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace steam {

// The modules of a QR code, row by row from the top left; true is dark.
struct QrMatrix {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

// Error correction level M (15 %): a phone reads it off a screen at any size the page gives it.
base::Result<QrMatrix> EncodeQr(std::string_view text);

// One unit per module and a quiet zone of 4 modules; dark modules are one path of row runs.
std::string QrSvg(const QrMatrix& code);

// The modules row by row as "1" (dark) and "0", without the quiet zone: what a terminal draws.
std::vector<std::string> QrRows(const QrMatrix& code);

// "data:image/svg+xml;base64,..." of the code for text.
base::Result<std::string> QrSvgDataUrl(std::string_view text);
std::string QrSvgDataUrl(const QrMatrix& code);

}  // namespace steam
