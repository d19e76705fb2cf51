#ifndef AVIHEADERRECOVER_H
#define AVIHEADERRECOVER_H

// The repair of recordings left unfinished in the ".rec" work folders by a
// power loss or a killed recorder: each AVI file gets its index and header
// from the chunks it holds (the stream parameters from its side file, or
// from the chunks where that is lost or damaged), each data file the counts
// of its header and its index from its frames; then everything moves into
// its day folder. No symbolic link under the card is followed. Runs once
// per mount, in the thread that completes it, under the card-state mutex;
// files a recording has open are left alone.

#include "AVIFileWriter.h"

#include <functional>
#include <set>
#include <string>

class CArchiver;

// What the repair of one data file did.
struct DataRepairReport {
    AVIRepairReport::EOutcome outcome = AVIRepairReport::FAILED;
    int error = 0;
    uint32_t videoFrames = 0;
    uint32_t audioFrames = 0;
    uint32_t keyFrames = 0;
    uint32_t seconds = 0;
    uint64_t keptBytes = 0;
    uint64_t fileBytes = 0;
};

// Thread: the thread that completes a mount, one object per file.
class CAVIHeaderRecover : public CAVIFileWriter {
public:
    typedef std::function<bool(const std::string& path)> IsOpenFn;
    typedef std::function<void(const std::string& text)> LogFn;
    // Whether the program is stopping: a walk ends before its next file.
    typedef std::function<bool()> StoppingFn;

    // A data file found in a work folder, finished or not: cut after its
    // last whole frame, its index made to name the key frames kept, then its
    // counts written. 0 (repaired, or removed for want of a video frame) or
    // -1.
    static int RecoverDataFile(const std::string& path, DataRepairReport* report);
    // Repairs every AVI and data file of a work folder, oldest (by name)
    // first, and logs what each kept. The recordings a write of whose
    // repair failed go to unfinished, by their name up to its first dot,
    // and so do those left when stopping. 0, or -1 when the folder cannot
    // be opened.
    static int RecoverFolder(const std::string& folder, const IsOpenFn& isOpen, const LogFn& log,
                             std::set<std::string>* unfinished, const StoppingFn& stopping = StoppingFn());
    // Walks the day folders of the card: repairs, moves the files out of
    // ".rec" (under a free name where theirs is taken) and deletes side
    // files. A recording whose repair could not write (the card full, say)
    // stays in ".rec" with its side file, as it was, for the next repair.
    // Those it had not come to when the program stops stay too. 0, or -1
    // when the card proved read-only (the walk stopped).
    static int RestoreWalk(const IsOpenFn& isOpen, const std::function<bool()>& isReadOnly, const LogFn& log,
                           const StoppingFn& stopping = StoppingFn());
};

// Once per mount (called by CArchiver::CompleteMount, without the card
// state, which it takes again to act on the result): 0, or -1 when the card
// proved read-only.
int RestoreMissingRecordFile(CArchiver* archiver);

#endif
