// Shows a known three-page text through the pager, for driving it from a real console.
//
//   pager_demo [--empty] [--pid-file PATH] [--stdout-file PATH]
//
// --empty shows the empty text; --pid-file writes the process id before paging starts;
// --stdout-file points standard output at a file first (so it is not a console).
// Exit status 0 when the user quit the pager; 1 with
// "error displaying documentation: <error>" on standard error when the pager failed.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "framework/pager/pager.h"
#include "pager/demo_text.h"

int main(int argc, char** argv) {
  std::string text = tarnwell::pager::testing::DemoText();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--empty") {
      text.clear();
    } else if (arg == "--pid-file" && i + 1 < argc) {
      std::ofstream(argv[++i]) << getpid() << "\n";
    } else if (arg == "--stdout-file" && i + 1 < argc) {
      const int fd = open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        std::perror("stdout-file");
        return 3;
      }
      close(fd);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 3;
    }
  }

  tarnwell::pager::Pager pager;
  if (tarnwell::Error err = pager.Print(text)) {
    std::fprintf(stderr, "error displaying documentation: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
