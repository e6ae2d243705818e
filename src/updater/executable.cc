/*
 * Decides from the header bytes alone whether a program image fits this build's platform. The PE
 * check reads its fields by offset, so it compiles on every system; the ELF check copies the
 * header into the system's own struct. Both first make sure that the bytes they are about to read
 * exist, then compare format, machine and file type, and end with the entry point. On Windows
 * CheckExecutable simply forwards to the PE check.
 */
#include "updater/executable.h"

#if __has_include(<elf.h>)
#include <elf.h>
#endif

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/log.h"

namespace velkaris::updater {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kPEMachine = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
#elif defined(__aarch64__)
constexpr uint16_t kPEMachine = 0xaa64;  // IMAGE_FILE_MACHINE_ARM64
#endif

// The casts to unsigned char keep bytes from 0x80 up from being sign-extended: 0x64 0x86 gives
// 0x8664. The caller must have checked that at + 1 is in range.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// The high half is widened before the shift, so its top bit stays a value bit and doesn't become
// the sign of an int.
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16; }

}  // namespace

base::Status CheckWindowsExecutable(std::string_view bytes) {
  // The DOS header names where the PE header starts.
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return base::Fail("not a Windows program");
  const uint32_t pe = le32(bytes, 0x3c);
  // signature, file header (20 bytes), and the optional header up to its entry point
  if (pe > bytes.size() || bytes.size() - pe < 4 + 20 + 20) return base::Fail("truncated PE header");
  if (bytes.substr(pe, 4) != std::string_view("PE\0\0", 4)) return base::Fail("not a Windows program");
  const uint16_t machine = le16(bytes, pe + 4);
  if (machine != kPEMachine)
    return base::Fail(base::Sprintf("PE machine 0x%x, this build needs 0x%x", machine, kPEMachine));
  // Offset 22 is the 4-byte signature plus 18 bytes into the file header. A value of 0x0022
  // passes; 0x2022 is a DLL and is refused.
  const uint16_t characteristics = le16(bytes, pe + 22);
  if (!(characteristics & 0x0002) || (characteristics & 0x2000))  // EXECUTABLE_IMAGE, DLL
    return base::Fail("PE file is not a program");
  const uint16_t magic = le16(bytes, pe + 24);
  if (magic != 0x20b) return base::Fail(base::Sprintf("PE optional header 0x%x, this build needs PE32+", magic));
  if (le32(bytes, pe + 24 + 16) == 0) return base::Fail("PE file without an entry point");
  return base::Ok();
}

#ifdef _WIN32
base::Status CheckExecutable(std::string_view bytes) { return CheckWindowsExecutable(bytes); }
#else
namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "name this architecture's ELF machine"
#endif

// Taken from the build's own pointer size, as is Header below, so the class test also guarantees
// that the struct fits the file's layout.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;

}  // namespace

base::Status CheckExecutable(std::string_view bytes) {
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return base::Fail("not an ELF file");
  const auto* ident = reinterpret_cast<const unsigned char*>(bytes.data());
  if (ident[EI_CLASS] != kClass)
    return base::Fail(base::Sprintf("ELF class %d, this build needs %d", ident[EI_CLASS], kClass));
  if (ident[EI_DATA] != kData)
    return base::Fail(base::Sprintf("ELF byte order %d, this build needs %d", ident[EI_DATA], kData));
  if (bytes.size() < sizeof(Header)) return base::Fail("truncated ELF header");
  Header h;
  // Copied instead of cast, since a string_view promises no alignment for the struct.
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.e_machine != kMachine)
    return base::Fail(base::Sprintf("ELF machine %d, this build needs %d", h.e_machine, kMachine));
  // Position-independent programs carry ET_DYN, the type of shared libraries too; the entry point
  // test below turns away a library that has none.
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
    return base::Fail(base::Sprintf("ELF type %d is not a program", h.e_type));
  if (h.e_phnum == 0 || h.e_entry == 0) return base::Fail("ELF file without an entry point");
  return base::Ok();
}

#endif

}  // namespace velkaris::updater
