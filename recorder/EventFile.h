#ifndef EVENTFILE_H
#define EVENTFILE_H

// One recording file of one profile: the service's data file (".DAT", every
// frame behind a VAdataHeader) with its key-frame index (".INFO"), or an AVI
// file. Card recordings are written in the day's ".rec" work folder and
// moved into the day folder when finished; an event clip under "/tmp" has
// no index and stays where it is. Frames are copied out of the codec window
// while it surely holds them (a frame too old for that is left out, and the
// video after it up to the next key frame), gathered and written together at
// Flush (or when a gather is full), their index entries after them.
// Every multi-byte field is little-endian.
// Thread: the caller serialises every call (the service's recording mutex).

#include "RecFrameEntry.h"
#include "AVIFileWriter2.h"
#include "DataFileRecords.h"
#include "VAdataHeader.h"
#include "WriteGather.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum {
    DATA_FILE_MAGIC = 144,
    DATA_FIRST_FRAME = 56,
    DATA_MAX_AUDIO = 2048,
    DATA_MAX_VIDEO = 1228800,
};

class CEventFile {
public:
    // Results of WriteFrame and WriteAVIFrame besides the file length.
    enum { WRITE_FAILED = 0, WRITE_REFUSED = -1, WRITE_SKIPPED = 1 };

    CEventFile();
    // Closes what is open without finishing it: the files stay where they are.
    virtual ~CEventFile();

    // Opens path for the key frame f: 1, or 0.
    int SaveBegin(int profile, const char* name, int reasons, const char* path, const RecFrameEntry& f,
                  int audio, int fileFormat);
    // One frame into the data file: the file length, or a result above.
    int WriteFrame(const RecFrameEntry& e, time_t t, int reasons);
    int WriteAVIFrame(const RecFrameEntry& e);
    // Writes the gathered frames: 0, or -1 after a failed write, which
    // leaves the file as it was at the last flush.
    int Flush();
    // Finishes the file; a card recording moves into its day folder. 1 kept,
    // 0 deleted (no video frame) or nothing open.
    int SaveEnd();
    int MatchesStream(int codec, int width, int height, int frameRate, int audio, int fileFormat) const;
    void ResetAVISync();

    void CloseDataFile();
    void CloseInfoFile();
    int CreateDataFile(const char* path);
    int CreateInfoFile(const char* path);

    void SetUploadClip(int flag) { m_fUploadClip = flag; }
    int HasAVIWriter() const { return m_pAVI != nullptr; }
    const std::string& Path() const { return m_strPath; }
    // The index file of a data file path ("x.DAT" -> "x.INFO"); "" when none.
    static std::string InfoPathOf(const std::string& path);
    // Fills the header of a video frame (without the analytics part).
    static void FillVideoHeader(const RecFrameEntry& e, uint32_t frameLength, int dst, VAdataHeader* h);
    // Removes a recording's data file and its index, the index first: a
    // removal cut short leaves the data file, which is listed and removed
    // again, never an index alone. 0, or -1 (errno) when path stays.
    static int RemoveRecording(const std::string& path);
    // Renames without ever replacing a file of the same name: 0, or -1.
    static int RenameNoReplace(const char* from, const char* to);
    // Moves one recording's files (names sharing the part before their
    // first dot) into folder under their names or, where a file there has
    // one, under the next free time of the day ("HHMMSS…", a second later;
    // "_<n>" after another name). The new name of files[0], or "" (errno).
    static std::string MoveIntoFolder(const std::vector<std::string>& files, const std::string& folder);

private:
    // Gathers a record of n parts: 0, or -1 when a write it needed failed.
    int Gather(const void* const parts[], const size_t lengths[], int n);
    // Copies the frame's bytes out of the codec window: the entry pointing
    // at the copy in out and 0, or WRITE_SKIPPED when the frame is too old
    // for its place to be sure (video then waits for the next key frame).
    int TakeOutOfWindow(const RecFrameEntry& e, RecFrameEntry* out);
    void MoveToDayFolder();
    // The checks both file kinds make of a frame: 0 to write it, or a result.
    int CheckFrame(const RecFrameEntry& e);
    int SaveBeginAVI(const char* path, const RecFrameEntry& f, int audio);
    // Moves a finished file with video to its day folder, or deletes it.
    int KeepOrDelete(bool finished = true);

    DataFileHeader m_stHeader;
    DataFileInfo m_stInfo;
    InfoFileHeader m_stInfoHeader;
    int m_nDataFd;
    int m_nInfoFd;
    InfoFileEntry m_stPendingEntry;
    std::string m_strPath;
    std::string m_strInfoPath;
    int64_t m_nFirstKeySec;
    int64_t m_nLastFrameSec;
    uint32_t m_uVideoFrames;
    int m_fStarted;
    int m_fSkipToKey;        // a video frame was left out: video waits for a key frame
    int m_fUploadClip;
    uint64_t m_uLength;
    CAVIFileWriter2* m_pAVI;
    CWriteGather m_gather;
    std::vector<InfoFileEntry> m_vPendingIndex;   // of gathered key frames
    std::vector<uint8_t> m_vFrame;                // the frame being written, out of the window
    // The data file at the last flush: a failed write goes back to it.
    struct Flushed {
        uint64_t length;
        uint32_t videoFrames;
        int64_t firstKeySec, lastFrameSec;
    } m_stFlushed;
};

#endif
