// Process resource limits set at start-up: the open-descriptor limit. What uses the
// descriptors (listeners, connections, their throttled streams) is server's concern.
#pragma once

namespace kestro::app {

// Raises the soft RLIMIT_NOFILE to the hard limit; when the hard limit is unlimited, to the
// kernel's per-process ceiling (/proc/sys/fs/nr_open). The common default soft limit of
// 1024 is far below what the default session and connection caps need. Returns false when
// the limit could not be read or raised; it is then left as it was. Call before any thread
// starts.
bool raise_descriptor_limit();

}  // namespace kestro::app
