/*
 * Turns a text into a QR module grid with libqrencode, then renders that grid as an SVG of row
 * runs, as "0"/"1" rows for a terminal, or as a base64 SVG data URL. EncodeQr is the only call
 * into libqrencode; every other function works on the QrMatrix it returns.
 */
#include "steam/qr_code.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/syserror.h"
#include "vapormesh/cryptoutil/base64.h"

namespace steam {

namespace {

// This offset is added to every drawn coordinate and twice to the viewBox size; the tests subtract
// the same 4.
constexpr int kQuietZone = 4;

// The unique_ptr deleter that runs QRcode_free on every return path.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

base::Result<QrMatrix> EncodeQr(std::string_view text) {
  if (text.empty()) return base::fail("cannot draw a QR code of an empty text");
  // libqrencode signals failure with a null result and errno, so errno is cleared first to keep a
  // stale value out of the message.
  errno = 0;
  // Version 0: the smallest symbol that holds the text.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()),
                                                         0, QR_ECLEVEL_M));
  if (!code) return base::failf("cannot draw a QR code of {} bytes: {}", text.size(), base::sysError(errno));
  QrMatrix out;
  out.width = code->width;
  out.dark.resize(static_cast<std::size_t>(code->width) * code->width);
  // libqrencode stores one byte per module, and bit 0 set means dark.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

std::string QrSvg(const QrMatrix& code) {
  const int size = code.width + 2 * kQuietZone;
  std::string path;
  for (int y = 0; y < code.width; ++y) {
    // x advances inside the loop body: by 1 over a light module, or by the whole run length after
    // a dark run.
    for (int x = 0; x < code.width;) {
      if (!code.at(x, y)) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < code.width && code.at(x + run, y)) ++run;
      // Each run becomes a one-module-high rectangle. For example, a run of 3 at x=2, y=0 gives
      // "M6 4h3v1h-3z".
      path += fmt::format("M{} {}h{}v1h-{}z", x + kQuietZone, y + kQuietZone, run, run);
      x += run;
    }
  }
  // The white rect covers the whole viewBox, quiet zone included, and the black path draws over
  // it.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/></svg>",
      size, path);
}

std::vector<std::string> QrRows(const QrMatrix& code) {
  std::vector<std::string> rows;
  rows.reserve(static_cast<std::size_t>(code.width));
  for (int y = 0; y < code.width; ++y) {
    std::string row(static_cast<std::size_t>(code.width), '0');
    for (int x = 0; x < code.width; ++x) {
      if (code.at(x, y)) row[static_cast<std::size_t>(x)] = '1';
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// An encoding failure is passed on unchanged.
base::Result<std::string> QrSvgDataUrl(std::string_view text) {
  auto code = EncodeQr(text);
  if (!code) return base::fail(std::move(code).error());
  return QrSvgDataUrl(*code);
}

std::string QrSvgDataUrl(const QrMatrix& code) {
  return "data:image/svg+xml;base64," + vapormesh::cryptoutil::encodeBase64(QrSvg(code));
}

}  // namespace steam
