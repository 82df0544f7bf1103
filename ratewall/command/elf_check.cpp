// The command's look at a program before it starts it: the ELF header, the
// program headers and the dynamic section's DT_NEEDED names, read with
// pread; nothing is mapped or run.
#include "elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int kMaxScriptDepth = 4;  // #! of a #! of ...
constexpr size_t kMaxProgramHeaders = 256;
constexpr size_t kMaxDynamicEntries = 4096;
constexpr size_t kMaxName = 256;

bool read_at(int fd, void *buf, size_t len, off_t offset) {
  return pread(fd, buf, len, offset) == static_cast<ssize_t>(len);
}

// The file offset of a virtual address, through the loaded segments.
bool file_offset(const std::vector<Elf64_Phdr> &headers, uint64_t vaddr, off_t *offset) {
  for (const Elf64_Phdr &h : headers) {
    if (h.p_type == PT_LOAD && vaddr >= h.p_vaddr && vaddr < h.p_vaddr + h.p_filesz) {
      *offset = static_cast<off_t>(h.p_offset + (vaddr - h.p_vaddr));
      return true;
    }
  }
  return false;
}

// Tells whether a dynamic section lists the C library among DT_NEEDED; true
// when it cannot be read (the benefit of the doubt).
bool needs_libc(int fd, const std::vector<Elf64_Phdr> &headers, const Elf64_Phdr &dynamic) {
  const size_t count = dynamic.p_filesz / sizeof(Elf64_Dyn);
  if (count == 0 || count > kMaxDynamicEntries) return true;
  std::vector<Elf64_Dyn> entries(count);
  if (!read_at(fd, entries.data(), count * sizeof(Elf64_Dyn), static_cast<off_t>(dynamic.p_offset)))
    return true;
  uint64_t strtab = 0;
  for (const Elf64_Dyn &d : entries)
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
  off_t strings;
  if (strtab == 0 || !file_offset(headers, strtab, &strings)) return true;
  for (const Elf64_Dyn &d : entries) {
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag != DT_NEEDED) continue;
    char name[kMaxName] = {};
    if (pread(fd, name, sizeof name - 1, strings + static_cast<off_t>(d.d_un.d_val)) <= 0)
      return true;
    if (strncmp(name, "libc.so", 7) == 0) return true;
  }
  return false;
}

std::string look(const std::string &path, int depth, bool *foreign) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string why;
  unsigned char start[EI_NIDENT] = {};
  if (!read_at(fd, start, sizeof start, 0)) {
    close(fd);
    return "";
  }
  if (start[0] == '#' && start[1] == '!') {
    char line[kMaxName] = {};
    const ssize_t n = pread(fd, line, sizeof line - 1, 2);
    close(fd);
    if (n <= 0 || depth >= kMaxScriptDepth) return "";
    std::string interpreter(line, static_cast<size_t>(n));
    interpreter = interpreter.substr(0, interpreter.find('\n'));
    const size_t begin = interpreter.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    interpreter = interpreter.substr(begin, interpreter.find_first_of(" \t", begin) - begin);
    const std::string inner = look(interpreter, depth + 1, foreign);
    return inner.empty() ? "" : "runs under " + interpreter + ", which " + inner;
  }
  if (memcmp(start, ELFMAG, SELFMAG) != 0) {
    close(fd);
    return "";
  }
  Elf64_Ehdr header;
  if (start[EI_CLASS] == ELFCLASS32) {
    why = "is a 32-bit program (the rate limiter is for x86-64 programs)";
    *foreign = true;
  } else if (start[EI_CLASS] != ELFCLASS64 || !read_at(fd, &header, sizeof header, 0) ||
             header.e_machine != EM_X86_64) {
    why = "is not an x86-64 program";
    *foreign = true;
  } else if (header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum > 0 &&
             header.e_phnum <= kMaxProgramHeaders) {
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (read_at(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr),
                static_cast<off_t>(header.e_phoff))) {
      const Elf64_Phdr *interp = nullptr, *dynamic = nullptr;
      for (const Elf64_Phdr &h : headers) {
        if (h.p_type == PT_INTERP) interp = &h;
        if (h.p_type == PT_DYNAMIC) dynamic = &h;
      }
      // A -static-pie program has a dynamic section of its own, for its
      // relocations: the interpreter, not PT_DYNAMIC, tells a program the
      // loader starts.
      if (!interp)
        why = "is statically linked";
      else if (dynamic && !needs_libc(fd, headers, *dynamic))
        why = "is not linked against the C library";
    }
  }
  close(fd);
  return why;
}

}  // namespace

std::string why_not_limited(const std::string &path, bool *foreign) {
  bool ignored = false;
  if (!foreign) foreign = &ignored;
  *foreign = false;
  return look(path, 0, foreign);
}
