#ifndef TEXTFILE_H
#define TEXTFILE_H

#include <string>
#include <sys/types.h>

// Whole-file reads and replacements of the small text files Switchboard keeps,
// by the system's own path (taken under ORVIX_ROOT by the path seam).
// Any thread may call them.
class CTextFile {
public:
    // Up to maxBytes of the file into *out. 0, or -1 when it cannot be opened.
    static int Read(const char* path, std::string* out, size_t maxBytes = 65536);
    // Up to maxBytes from an open descriptor. 0, or -1 when a read fails.
    static int ReadFrom(int fd, std::string* out, size_t maxBytes);
    // Replaces the file in one step: the text goes to a new file in the same
    // folder with the given mode, reaches the disk (unless it is a status
    // file that need not outlive the power: durable false), and is renamed
    // over the old one. A reader sees the old or the new file, never a part,
    // and a file with a secret is never readable by others. 0, or -1 (old
    // file kept).
    static int Replace(const char* path, const std::string& text, mode_t mode, bool durable = true);
};

#endif
