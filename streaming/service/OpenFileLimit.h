#ifndef OPENFILELIMIT_H
#define OPENFILELIMIT_H

#include <sys/resource.h>

// Broadcaster's open-file limit: every viewer holds a connection, so the
// soft limit must cover the connection bound MaxViewer gives, beside the
// streams' sockets, the endpoints, the database and the codec window.
// A system's default soft limit (1024) would otherwise refuse viewers long
// before MaxViewer does.
// Thread: the message thread (at start-up and when MaxViewer changes).
class COpenFileLimit {
public:
    enum { RESERVED = 256 };   // descriptors besides the connections

    static rlim_t NeededFor(unsigned connectionBound) { return (rlim_t)connectionBound + RESERVED; }
    // The soft limit to ask for: wanted, at most hard, never below soft.
    static rlim_t SoftLimitFor(rlim_t wanted, rlim_t soft, rlim_t hard);
    // Raises the soft limit towards wanted. 0 when it now covers wanted;
    // -1 when it cannot; the limits in force in *soft and *hard either way.
    static int Raise(rlim_t wanted, rlim_t* soft, rlim_t* hard);
};

#endif
