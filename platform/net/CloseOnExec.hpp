#pragma once
// Asio makes its sockets without close-on-exec. Every program the process starts would then hold
// the listeners and connections open: WebKit starts its web and network processes with the
// parent's descriptors, so a page's sandboxed process could accept on TAZU's ports and the ports
// stayed taken after TAZU ended. Each socket is marked right after it is made.
#include <fcntl.h>

namespace tazu {

inline void closeOnExec(int fd)
{
    if (fd < 0) {
        return;
    }
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace tazu
