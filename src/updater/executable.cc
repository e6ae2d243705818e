/*
 * Compares an ELF header with the constants of this build and reports the first mismatch. The
 * checks go from the identification bytes to the full header, because the word size and byte order
 * must match before the later fields can be read through Header.
 */
#include "updater/executable.h"

#include <elf.h>

#include <bit>
#include <cstring>

#include "base/log.h"

namespace velkaris::updater {

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "name this architecture's ELF machine"
#endif

// The build's own pointer size chooses both this class and the matching Header layout.
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
using Header = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;

}  // namespace

base::Status CheckExecutable(std::string_view bytes) {
  // The length is tested first, so memcmp and the ident lookups stay within the data.
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
    return base::Fail("not an ELF file");
  const auto* ident = reinterpret_cast<const unsigned char*>(bytes.data());
  if (ident[EI_CLASS] != kClass)
    return base::Fail(base::Sprintf("ELF class %d, this build needs %d", ident[EI_CLASS], kClass));
  if (ident[EI_DATA] != kData)
    return base::Fail(base::Sprintf("ELF byte order %d, this build needs %d", ident[EI_DATA], kData));
  if (bytes.size() < sizeof(Header)) return base::Fail("truncated ELF header");
  Header h;
  // Copied because the bytes may not be aligned for a Header.
  std::memcpy(&h, bytes.data(), sizeof h);
  if (h.e_machine != kMachine)
    return base::Fail(base::Sprintf("ELF machine %d, this build needs %d", h.e_machine, kMachine));
  // Position-independent executables have type ET_DYN, but so do shared libraries; the entry point
  // test below turns away those without one.
  if (h.e_type != ET_EXEC && h.e_type != ET_DYN)
    return base::Fail(base::Sprintf("ELF type %d is not a program", h.e_type));
  if (h.e_phnum == 0 || h.e_entry == 0) return base::Fail("ELF file without an entry point");
  return base::Ok();
}

}  // namespace velkaris::updater
