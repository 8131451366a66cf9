// Library image checks: ELF header, dynamic symbols, Ed25519 signature.
#include "update/verify.h"

#include <elf.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/os.h"

namespace {

// The terminator counts in sizeof: 13 bytes for 12 characters, which the name comparison below
// relies on.
constexpr char kEntrySymbol[] = "call_iotmain";

#if defined(__arm__)
constexpr uint16_t kMachine = EM_ARM;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t kMachine = EM_386;
#else
#error "no ELF machine for this architecture"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// Bounds-checked reads of the image.
struct Cursor {
  const uint8_t* p;
  size_t n;
  // Subtracts instead of adding off and len, since a sum of two values from the image could wrap.
  // With n = 100, off = 96 and len = 8, only 4 bytes remain, so the answer is false.
  bool has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
  template <typename T>
  bool get(uint64_t off, T* out) const {
    if (!has(off, sizeof(T))) return false;
    // Copied rather than cast, because an offset taken from the image need not be aligned for T.
    std::memcpy(out, p + off, sizeof(T));
    return true;
  }
};

// Finds the entry symbol by walking the section table to each dynamic symbol section, then
// following its sh_link to the string table that holds the names. The first defined match ends the
// search with 1. Ehdr, Shdr and Sym must belong to the ELF class the caller has already checked.
template <typename Ehdr, typename Shdr, typename Sym>
int check_elf_class(const Cursor& c, const char** why) {
  Ehdr eh;
  if (!c.get(0, &eh)) {
    *why = "truncated ELF header";
    return 0;
  }
  if (eh.e_type != ET_DYN) {
    *why = "not a shared object";
    return 0;
  }
  if (eh.e_machine != kMachine) {
    *why = "ELF for another machine";
    return 0;
  }
  // The entry size must equal sizeof(Shdr) because the loop steps by that size. With the whole
  // table in range here, the header read at the top of the loop cannot fail, so its result is not
  // tested.
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0 ||
      !c.has(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Shdr))) {
    *why = "truncated section table";
    return 0;
  }
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Shdr sh;
    c.get(eh.e_shoff + uint64_t{i} * sizeof(Shdr), &sh);
    if (sh.sh_type != SHT_DYNSYM) continue;
    Shdr str;
    // sh_link comes from the image, so it is checked as an index before use. Both ranges are
    // proved here once, which lets the symbol loop read without testing each entry.
    if (sh.sh_link >= eh.e_shnum || sh.sh_entsize != sizeof(Sym) ||
        !c.get(eh.e_shoff + uint64_t{sh.sh_link} * sizeof(Shdr), &str) || !c.has(sh.sh_offset, sh.sh_size) ||
        !c.has(str.sh_offset, str.sh_size)) {
      *why = "truncated dynamic symbols";
      return 0;
    }
    // Rounds down, so a partial entry at the end is not read.
    const uint64_t count = sh.sh_size / sizeof(Sym);
    for (uint64_t k = 0; k < count; ++k) {
      Sym s;
      c.get(sh.sh_offset + k * sizeof(Sym), &s);
      // SHN_UNDEF marks a symbol the library imports, which does not count as providing the entry
      // point.
      if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
      const char* name = reinterpret_cast<const char*>(c.p + str.sh_offset + s.st_name);
      const size_t room = static_cast<size_t>(str.sh_size - s.st_name);
      // Comparing the terminator too makes the match exact: "call_iotmain2" differs at the 13th
      // byte. The room test needs those 13 bytes left in the string table, so the comparison stays
      // inside it.
      if (room > sizeof kEntrySymbol - 1 && std::memcmp(name, kEntrySymbol, sizeof kEntrySymbol) == 0)
        return 1;
    }
  }
  *why = "no call_iotmain among the dynamic symbols";
  return 0;
}

int hex_val(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

int ota_check_elf(const uint8_t* img, size_t len, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  // A null image becomes an empty one, so the first read fails and the usual refusal follows.
  const Cursor c{img, img == nullptr ? 0 : len};
  unsigned char ident[EI_NIDENT];
  if (!c.get(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF file";
    return 0;
  }
  // Class and byte order are settled before any header structure is read, since field widths and
  // offsets depend on them.
  if (ident[EI_CLASS] != kClass || ident[EI_DATA] != ELFDATA2LSB) {
    *why = "ELF for another machine";
    return 0;
  }
  if (kClass == ELFCLASS64) return check_elf_class<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(c, why);
  return check_elf_class<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(c, why);
}

// Tells the two key forms apart by length: exactly 32 bytes are taken as raw, anything else must
// be hexadecimal text. The buffer has 4 bytes beyond the 64 digits, so an overlong file is seen as
// such. A failed read leaves the buffer zeroed, finds no digits and gives -1.
int ota_update_key(uint8_t key[kUpdateKeySize]) {
  const int fd = ::open(platform::path(kUpdateKeyPath).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[2 * kUpdateKeySize + 4] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n == static_cast<ssize_t>(kUpdateKeySize)) {
    std::memcpy(key, buf, kUpdateKeySize);
    return 1;
  }
  size_t digits = 0;
  while (digits < static_cast<size_t>(n) && hex_val(buf[digits]) >= 0) ++digits;
  const bool tail_ok =
      digits == static_cast<size_t>(n) || (buf[digits] == '\n' && digits + 1 == static_cast<size_t>(n)) ||
      (buf[digits] == '\r' && digits + 2 == static_cast<size_t>(n) && buf[digits + 1] == '\n');
  if (digits != 2 * kUpdateKeySize || !tail_ok) return -1;
  for (size_t i = 0; i < kUpdateKeySize; ++i) {
    // High digit first: "3f" gives 3 << 4 | 15, which is 63.
    key[i] = static_cast<uint8_t>(hex_val(buf[2 * i]) << 4 | hex_val(buf[2 * i + 1]));
  }
  return 1;
}

int ota_check_signature(const uint8_t* img, size_t len, const uint8_t sig[kUpdateSigSize],
                        const uint8_t key[kUpdateKeySize]) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (img == nullptr || sig == nullptr || key == nullptr || sodium_init() < 0) return 0;
  return crypto_sign_verify_detached(sig, img, len, key) == 0 ? 1 : 0;
}

int ota_verify_image(const uint8_t* img, size_t len, const uint8_t* sig, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  if (ota_check_elf(img, len, why) != 1) return 0;
  uint8_t key[kUpdateKeySize];
  const int have = ota_update_key(key);
  if (have == 0) return 1;  // no key provisioned: the formats stay as they were
  if (have < 0) {
    *why = "update key unreadable";
    return 0;
  }
  if (sig == nullptr) {
    *why = "signature missing";
    return 0;
  }
  if (ota_check_signature(img, len, sig, key) != 1) {
    *why = "bad signature";
    return 0;
  }
  return 1;
}

int ota_verify_file(const char* unit_path, const uint8_t* sig, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  const int fd = ::open(platform::path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "file missing";
    return 0;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    *why = "empty file";
    return 0;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // The mapping outlives the descriptor, which can therefore be closed straight away.
  void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *why = "file unreadable";
    return 0;
  }
  // The reasons are string literals, so *why stays valid after the image is unmapped.
  const int ok = ota_verify_image(static_cast<const uint8_t*>(map), len, sig, why);
  ::munmap(map, len);
  return ok;
}
