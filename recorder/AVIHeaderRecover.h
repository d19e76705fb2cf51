#ifndef AVIHEADERRECOVER_H
#define AVIHEADERRECOVER_H

// The repair of recordings left unfinished in the ".rec" work folders by a
// power loss or a killed recorder: each AVI file with a side file gets its
// index and header from the chunks it holds, then everything moves into its
// day folder. Runs once per mount, in the thread that completes it, under
// the card-state mutex; files a recording has open are left alone.

#include "AVIFileWriter.h"

#include <functional>
#include <string>

class CArchiver;

// Thread: the thread that completes a mount, one object per file.
class CAVIHeaderRecover : public CAVIFileWriter {
public:
    typedef std::function<bool(const std::string& path)> IsOpenFn;
    typedef std::function<void(const std::string& text)> LogFn;

    // Repairs every AVI file of a work folder that has a side file, oldest
    // (by name) first, and logs what each kept. 0, or -1 when the folder
    // cannot be opened.
    static int RecoverFolder(const std::string& folder, const IsOpenFn& isOpen, const LogFn& log);
    // Walks the day folders of the card: repairs, moves the files out of
    // ".rec" (under a free name where theirs is taken) and deletes side
    // files. 0, or -1 when the card proved read-only (the walk stopped).
    static int RestoreWalk(const IsOpenFn& isOpen, const std::function<bool()>& isReadOnly, const LogFn& log);
};

// Once per mount (called by CArchiver::CompleteMount).
void RestoreMissingRecordFile(CArchiver* archiver);

#endif
