// Whether a program can be limited at all, read off its file before it runs:
// the ELF header, the program headers, the section names and the dynamic
// section's DT_NEEDED names, with pread and fixed buffers (nothing mapped,
// run or allocated), and for a "#!" script the same of its interpreter. The
// library reaches only the socket calls a program makes through the C
// library's dynamic symbols: a static program, one not linked against the C
// library, a Go program (it makes its own system calls even when linked
// against the C library) and a 32-bit one are out of its reach.
#include "program_check.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr int kMaxScriptDepth = 4;  // #! of a #! of ...
constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kMaxSections = 4096;
constexpr size_t kMaxDynamicEntries = 4096;
constexpr size_t kMaxName = 256;
constexpr const char *kGoNoteSection = ".note.go.buildid";

bool read_at(int fd, void *buf, size_t len, off_t offset) {
  return pread(fd, buf, len, offset) == static_cast<ssize_t>(len);
}

// The file offset of a virtual address, through the loaded segments.
bool file_offset(const Elf64_Phdr *headers, size_t count, uint64_t vaddr, off_t *offset) {
  for (size_t i = 0; i < count; ++i) {
    const Elf64_Phdr &h = headers[i];
    if (h.p_type == PT_LOAD && vaddr >= h.p_vaddr && vaddr < h.p_vaddr + h.p_filesz) {
      *offset = static_cast<off_t>(h.p_offset + (vaddr - h.p_vaddr));
      return true;
    }
  }
  return false;
}

// Tells whether the dynamic section lists the C library among DT_NEEDED;
// true when it cannot be read (the benefit of the doubt).
bool needs_libc(int fd, const Elf64_Phdr *headers, size_t count, const Elf64_Phdr &dynamic) {
  const size_t entries = dynamic.p_filesz / sizeof(Elf64_Dyn);
  if (entries == 0 || entries > kMaxDynamicEntries) return true;
  const off_t first = static_cast<off_t>(dynamic.p_offset);
  Elf64_Dyn entry;
  uint64_t strtab = 0;
  for (size_t i = 0; i < entries; ++i) {
    if (!read_at(fd, &entry, sizeof entry, first + static_cast<off_t>(i * sizeof entry)))
      return true;
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_STRTAB) strtab = entry.d_un.d_ptr;
  }
  off_t strings;
  if (strtab == 0 || !file_offset(headers, count, strtab, &strings)) return true;
  for (size_t i = 0; i < entries; ++i) {
    if (!read_at(fd, &entry, sizeof entry, first + static_cast<off_t>(i * sizeof entry)))
      return true;
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag != DT_NEEDED) continue;
    char name[sizeof "libc.so"] = {};
    if (pread(fd, name, sizeof name - 1, strings + static_cast<off_t>(entry.d_un.d_val)) <= 0)
      return true;
    if (strcmp(name, "libc.so") == 0) return true;
  }
  return false;
}

// Tells whether the section headers name the Go toolchain's build-id note.
bool has_go_note(int fd, const Elf64_Ehdr &header) {
  if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
      header.e_shnum > kMaxSections || header.e_shstrndx >= header.e_shnum)
    return false;
  Elf64_Shdr names;
  if (!read_at(fd, &names, sizeof names,
               static_cast<off_t>(header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr))))
    return false;
  const size_t wanted = strlen(kGoNoteSection) + 1;
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    if (!read_at(fd, &section, sizeof section,
                 static_cast<off_t>(header.e_shoff + i * sizeof(Elf64_Shdr))))
      return false;
    if (section.sh_name >= names.sh_size) continue;
    char name[sizeof ".note.go.buildid"] = {};
    if (pread(fd, name, wanted, static_cast<off_t>(names.sh_offset + section.sh_name)) <= 0)
      continue;
    if (memcmp(name, kGoNoteSection, wanted) == 0) return true;
  }
  return false;
}

// Why the ELF file fd cannot be limited, or null; *foreign when it is for
// another architecture.
const char *elf_reason(int fd, const unsigned char *ident, bool *foreign) {
  *foreign = ident[EI_CLASS] == ELFCLASS32;
  if (ident[EI_CLASS] == ELFCLASS32)
    return "is a 32-bit program (the rate limiter is for x86-64 programs)";
  Elf64_Ehdr header;
  if (ident[EI_CLASS] != ELFCLASS64 || !read_at(fd, &header, sizeof header, 0) ||
      header.e_machine != EM_X86_64) {
    *foreign = true;
    return "is not an x86-64 program";
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return nullptr;
  if (has_go_note(fd, header)) return "is a Go program (it makes its own socket calls)";
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxProgramHeaders)
    return nullptr;
  Elf64_Phdr headers[kMaxProgramHeaders];
  const size_t count = header.e_phnum;
  if (!read_at(fd, headers, count * sizeof(Elf64_Phdr), static_cast<off_t>(header.e_phoff)))
    return nullptr;
  const Elf64_Phdr *interp = nullptr, *dynamic = nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_INTERP) interp = &headers[i];
    if (headers[i].p_type == PT_DYNAMIC) dynamic = &headers[i];
  }
  // A static-pie program has a dynamic section of its own, but no loader
  // ever sees its preload list.
  if (!interp) return "is statically linked";
  if (dynamic && !needs_libc(fd, headers, count, *dynamic))
    return "is not linked against the C library";
  return nullptr;
}

bool look(const char *path, int depth, char *why, size_t size, bool *foreign) {
  const int fd = program_check_open(path);
  if (fd < 0) return false;
  unsigned char start[EI_NIDENT] = {};
  if (!read_at(fd, start, sizeof start, 0)) {
    program_check_close(fd);
    return false;
  }
  if (start[0] == '#' && start[1] == '!') {
    char line[kMaxName] = {};
    const ssize_t n = pread(fd, line, sizeof line - 1, 2);
    program_check_close(fd);
    if (n <= 0 || depth >= kMaxScriptDepth) return false;
    char *interpreter = line + strspn(line, " \t");
    interpreter[strcspn(interpreter, " \t\n")] = '\0';
    if (*interpreter == '\0') return false;
    char inner[kProgramReasonBytes];
    if (!look(interpreter, depth + 1, inner, sizeof inner, foreign)) return false;
    snprintf(why, size, "runs under %s, which %s", interpreter, inner);
    return true;
  }
  const char *reason =
      memcmp(start, ELFMAG, SELFMAG) == 0 ? elf_reason(fd, start, foreign) : nullptr;
  program_check_close(fd);
  if (!reason) return false;
  snprintf(why, size, "%s", reason);
  return true;
}

}  // namespace

bool program_unlimited(const char *path, char *why, size_t size, bool *foreign) {
  bool ignored = false;
  if (!foreign) foreign = &ignored;
  *foreign = false;
  if (!path || size == 0) return false;
  return look(path, 0, why, size, foreign);
}
