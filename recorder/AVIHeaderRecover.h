#ifndef AVIHEADERRECOVER_H
#define AVIHEADERRECOVER_H

class CArchiver;

// The repair of recordings left unfinished in the ".rec" work folders, run
// once per mount by the thread that completes it, under the card-state
// mutex. This build marks the mount as restored and repairs nothing.
void RestoreMissingRecordFile(CArchiver* archiver);

#endif
