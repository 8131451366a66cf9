// Update image checks: minisign signature, target and version; for a library the ELF header and
// dynamic symbols.
#include "update/verify.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/os.h"
#include "update/update_state.h"
#include "update_key.h"

namespace {

// An array rather than a pointer, so that sizeof gives 13: the 12 characters and the terminator,
// which the symbol comparison relies on.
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
  // Compares len with what is left after off instead of adding the two, because off + len could
  // wrap for values taken from the image. With n 100, off 90 and len 10 pass, len 11 does not.
  bool has(uint64_t off, uint64_t len) const { return off <= n && len <= n - off; }
  // Copies the value out, as an offset taken from the image need not be aligned for T. On failure
  // *out is left untouched.
  template <typename T>
  bool get(uint64_t off, T* out) const {
    if (!has(off, sizeof(T))) return false;
    std::memcpy(out, p + off, sizeof(T));
    return true;
  }
};

// Walks the section table to each dynamic symbol table, follows its sh_link to the string table
// and looks there for a defined kEntrySymbol. The caller picks the template types to match the
// image's class.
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
  // The entry size must equal sizeof(Shdr) because the loop below steps by it. This check also
  // covers every header that loop reads, which is why it can ignore the result of get.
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
    // sh_link comes from the image, so it is held below e_shnum before it serves as an index. Both
    // the symbols and their strings must lie inside the image before either is read.
    if (sh.sh_link >= eh.e_shnum || sh.sh_entsize != sizeof(Sym) ||
        !c.get(eh.e_shoff + uint64_t{sh.sh_link} * sizeof(Shdr), &str) || !c.has(sh.sh_offset, sh.sh_size) ||
        !c.has(str.sh_offset, str.sh_size)) {
      *why = "truncated dynamic symbols";
      return 0;
    }
    // The division rounds down, so a partial entry at the end is not read.
    const uint64_t count = sh.sh_size / sizeof(Sym);
    for (uint64_t k = 0; k < count; ++k) {
      Sym s;
      c.get(sh.sh_offset + k * sizeof(Sym), &s);
      // An undefined symbol is one the library imports, which does not show that it provides the
      // entry point. A name offset outside the string table is skipped, and this keeps the
      // subtraction for room from wrapping.
      if (s.st_shndx == SHN_UNDEF || s.st_name >= str.sh_size) continue;
      const char* name = reinterpret_cast<const char*>(c.p + str.sh_offset + s.st_name);
      const size_t room = static_cast<size_t>(str.sh_size - s.st_name);
      // At least 13 bytes must remain, as the comparison includes the terminator. That makes the
      // match exact: "call_iotmain2" differs at the 13th byte.
      if (room > sizeof kEntrySymbol - 1 && std::memcmp(name, kEntrySymbol, sizeof kEntrySymbol) == 0)
        return 1;
    }
  }
  *why = "no call_iotmain among the dynamic symbols";
  return 0;
}

enum class Small { kMissing, kTooLong, kRead };

// A whole small file (a key or a signature), bounded by max bytes.
Small read_small(const char* unit_path, char* buf, size_t max, size_t* len) {
  *len = 0;
  const int fd = ::open(platform::path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Small::kMissing;
  size_t n = 0;
  Small r = Small::kRead;
  for (;;) {
    // Asks for up to one byte more than max, so buf must hold max + 1. A file of exactly max bytes
    // then ends with a read of 0, while a longer one pushes n above max and is reported as
    // kTooLong.
    const ssize_t got = ::read(fd, buf + n, max + 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) r = Small::kMissing;
    if (got <= 0) break;
    n += static_cast<size_t>(got);
    if (n > max) {
      r = Small::kTooLong;
      break;
    }
  }
  ::close(fd);
  *len = n;
  return r;
}

// The signature file beside an image into sig (kMinisignFileMax + 1 bytes): its text, or null
// when there is none that fits (then the image counts as unsigned).
const char* read_signature(const char* sig_path, char* sig, size_t* sig_len) {
  if (sig_path == nullptr) return nullptr;
  return read_small(sig_path, sig, kMinisignFileMax, sig_len) == Small::kRead ? sig : nullptr;
}

// Maps a unit file read-only; null when missing or empty.
struct Mapped {
  // Stays null until mmap has succeeded, so the destructor unmaps nothing after a failed open,
  // even when n is already set.
  void* p = nullptr;
  size_t n = 0;
  ~Mapped() {
    if (p != nullptr) ::munmap(p, n);
  }
  // Returns null on success and the reason on failure, the reverse of the usual pointer test. The
  // descriptor can be closed at once, because the mapping outlives it; the bytes last as long as
  // this object.
  const char* open(const char* unit_path) {
    const int fd = ::open(platform::path(unit_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "file missing";
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
      ::close(fd);
      return "empty file";
    }
    n = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return "file unreadable";
    p = map;
    return nullptr;
  }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(p); }
};

}  // namespace

int ota_check_elf(const uint8_t* img, size_t len, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  // A null image becomes one of length 0, so the first read fails instead of touching the pointer.
  const Cursor c{img, img == nullptr ? 0 : len};
  unsigned char ident[EI_NIDENT];
  if (!c.get(0, &ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF file";
    return 0;
  }
  // The class is settled before any header is read, as it decides the layout of the structures.
  // The ident bytes sit at the same place in both classes.
  if (ident[EI_CLASS] != kClass || ident[EI_DATA] != ELFDATA2LSB) {
    *why = "ELF for another machine";
    return 0;
  }
  if (kClass == ELFCLASS64) return check_elf_class<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(c, why);
  return check_elf_class<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(c, why);
}

int ota_update_key(MinisignKey* key) {
  const char* why = "";
  if (kCompiledUpdateKey[0] != '\0') {
    // a key built in is the only one: a file cannot replace it
    if (minisign_parse_key_line(kCompiledUpdateKey, sizeof kCompiledUpdateKey - 1, key, &why) == 1) return 1;
    mlog(0, "%d/%s built-in update key unusable: %s\n", __LINE__, __func__, why);
    return -1;
  }
  // One byte above the limit, as read_small needs to recognise a file that is too long.
  char buf[kMinisignFileMax + 1];
  size_t n = 0;
  const Small r = read_small(kUpdateKeyPath, buf, kMinisignFileMax, &n);
  if (r == Small::kMissing) return 0;
  if (r == Small::kTooLong) why = "public-key file too long";
  if (r != Small::kRead || minisign_parse_key(buf, n, key, &why) != 1) {
    mlog(0, "%d/%s %s holds no usable key: %s\n", __LINE__, __func__, kUpdateKeyPath, why);
    return -1;
  }
  return 1;
}

int update_check_image(UpdateTarget t, const uint8_t* img, size_t len, const char* sig, size_t sig_len,
                       UpdateCheck* out, const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  UpdateCheck c;
  MinisignKey key;
  const int have = ota_update_key(&key);
  if (have == 0) {  // no key provisioned: images are taken unsigned
    if (out != nullptr) *out = c;
    return 1;
  }
  if (have < 0) {
    *why = "update key unreadable";
    return 0;
  }
  if (sig == nullptr) {
    *why = "signature missing";
    return 0;
  }
  MinisignSig s;
  // The order matters: the comment's target and version are used only after minisign_verify has
  // accepted the signature. Each of these calls sets the reason itself through why.
  if (minisign_parse_sig(sig, sig_len, &s, why) != 1) return 0;
  if (minisign_verify(key, s, img, len, why) != 1) return 0;
  UpdateTarget signed_for{};
  if (minisign_parse_comment(s.comment, s.comment_len, &signed_for, &c.version, why) != 1) return 0;
  if (signed_for != t) {
    *why = "signed for another target";
    return 0;
  }
  const uint32_t floor = update_installed_version(t);
  // An equal version passes, so the installed one can be installed again: with 12 recorded, 11 is
  // refused and 12 accepted.
  if (c.version < floor) {
    *why = "older than the version installed";
    mlog(0, "%d/%s %s version %u refused: %u installed\n", __LINE__, __func__, update_target_name(t),
         c.version, floor);
    return 0;
  }
  // Set only after every check has passed. update_installed relies on it to decide whether there
  // is a version to record, and a refusal leaves *out untouched.
  c.signed_image = true;
  if (out != nullptr) *out = c;
  return 1;
}

namespace {
// Maps the image file and reads its signature file (none: null), then runs check over both; 0
// with the reason when the image cannot be mapped.
template <typename Check>
int check_mapped(const char* unit_path, const char* sig_path, const char** why, Check check) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  // Declared here so that the mapping lasts until check has returned; check must not keep the
  // image or signature pointers.
  Mapped m;
  if (const char* e = m.open(unit_path)) {
    *why = e;
    return 0;
  }
  char sig[kMinisignFileMax + 1];
  size_t sig_len = 0;
  const char* text = read_signature(sig_path, sig, &sig_len);
  return check(m.bytes(), m.n, text, sig_len, why);
}
}  // namespace

int update_check_file(UpdateTarget t, const char* unit_path, const char* sig_path, UpdateCheck* out,
                      const char** why) {
  return check_mapped(unit_path, sig_path, why,
                      [&](const uint8_t* img, size_t len, const char* sig, size_t sig_len, const char** w) {
                        return update_check_image(t, img, len, sig, sig_len, out, w);
                      });
}

// An unsigned image returns true without touching the state file. Call this only once the install
// has succeeded, since recording earlier would raise the floor for an image that is not in place.
bool update_installed(UpdateTarget t, const UpdateCheck& c) {
  return !c.signed_image || update_record_version(t, c.version);
}

int ota_verify_image(const uint8_t* img, size_t len, const char* sig, size_t sig_len, UpdateCheck* out,
                     const char** why) {
  const char* unused = nullptr;
  if (why == nullptr) why = &unused;
  // The ELF checks run before the signature is verified, so they must hold up on arbitrary bytes.
  // Passing them is not enough: the image still goes through update_check_image.
  if (ota_check_elf(img, len, why) != 1) return 0;
  return update_check_image(UpdateTarget::kService, img, len, sig, sig_len, out, why);
}

int ota_verify_file(const char* unit_path, const char* sig_path, UpdateCheck* out, const char** why) {
  // The image is checked straight from the mapping, and check_mapped supplies a non-null w for the
  // reason.
  return check_mapped(unit_path, sig_path, why,
                      [&](const uint8_t* img, size_t len, const char* sig, size_t sig_len, const char** w) {
                        return ota_verify_image(img, len, sig, sig_len, out, w);
                      });
}
