// A stand-in child for launch tests. It appends one report to the file named
// by its first argument, or to "report.txt" in its working folder when it has
// none, then exits:
//   argc=<n>
//   argv[<i>]=<argument, with \ and line breaks escaped>
//   env=<entry, escaped>          (one line per environment entry)
//   fd=<number>                   (one line per open descriptor)
//   sigign=<hex>                  (the ignored signals, SigIgn of /proc/self/status)
//   end
// The report is written with one write() of O_APPEND, so concurrent children
// do not interleave. With the first argument "--sleep", it sleeps that many
// seconds (second argument) after writing.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

static std::string escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\\')
      out += "\\\\";
    else if (*p == '\n')
      out += "\\n";
    else
      out += *p;
  }
  return out;
}

int main(int argc, char** argv) {
  std::string report = "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) report += "argv[" + std::to_string(i) + "]=" + escape(argv[i]) + "\n";
  for (char** e = environ; *e; ++e) report += "env=" + escape(*e) + "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      if (std::atoi(entry->d_name) == own) continue;
      report += "fd=" + std::string(entry->d_name) + "\n";
    }
    ::closedir(d);
  }
  if (int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); status >= 0) {
    char buffer[8192];
    const ssize_t n = ::read(status, buffer, sizeof buffer - 1);
    ::close(status);
    const std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t at = text.find("\nSigIgn:\t");
    if (at != std::string::npos) report += "sigign=" + text.substr(at + 9, text.find('\n', at + 1) - at - 9) + "\n";
  }
  report += "end\n";
  const char* target = "report.txt";
  if (argc > 1 && std::string(argv[1]).rfind("--", 0) != 0) target = argv[1];
  int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 2;
  ssize_t n = ::write(fd, report.data(), report.size());
  ::close(fd);
  if (argc > 2 && std::string(argv[1]) == "--sleep") ::sleep(static_cast<unsigned>(std::atoi(argv[2])));
  return n == static_cast<ssize_t>(report.size()) ? 0 : 3;
}
