// The built-in copy of the save-path manifest, pulled in by the assembler at build time: a 17 MB
// array literal would keep the compiler busy for minutes.

#include <string_view>

#include "game/embedded_manifest.h"

#ifndef KV_SAVE_MANIFEST_FILE
#error "KV_SAVE_MANIFEST_FILE must name the YAML file to build in"
#endif

#if defined(_WIN32)
#define KV_MANIFEST_SECTION ".section .rdata,\"dr\"\n"
#define KV_MANIFEST_SYMBOL(name) ".globl " #name "\n" #name ":\n"
#else
#define KV_MANIFEST_SECTION ".section .rodata\n"
#define KV_MANIFEST_SYMBOL(name) ".globl " #name "\n.hidden " #name "\n" #name ":\n"
#endif

__asm__(KV_MANIFEST_SECTION
        ".balign 16\n" KV_MANIFEST_SYMBOL(kv_save_manifest_begin)
        ".incbin \"" KV_SAVE_MANIFEST_FILE "\"\n" KV_MANIFEST_SYMBOL(kv_save_manifest_end)
        ".byte 0\n"
        ".previous\n");

extern "C" const char kv_save_manifest_begin[];
extern "C" const char kv_save_manifest_end[];

namespace game {

std::string_view embeddedManifest() {
  return {kv_save_manifest_begin, static_cast<std::size_t>(kv_save_manifest_end - kv_save_manifest_begin)};
}

}  // namespace game
