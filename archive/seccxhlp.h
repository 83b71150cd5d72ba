// The archive's file access: four small routines over the host's file services, and a fifth that
// abandons a file being written. They run inside the caller's hold of the gate, each in a reduced
// frame with its own entry and exit traces, and turn the host's results into the component's:
// 0 on success, kHostCallFailed when the host call itself failed, SECERR_IOERROR or
// SECERR_DISKFULL otherwise. A failure is recorded in the thread block's file fields and error
// area and traced with the tag "EXCP".
#ifndef QX7SEC_ARCHIVE_SECCXHLP_H_
#define QX7SEC_ARCHIVE_SECCXHLP_H_

#include <cstdint>

#include "qx7sec/codes.h"

namespace qx7sec::archive {

// 0xFFFF: the host's file service failed; its name and result are in the thread block.
inline constexpr SEC_RC kHostCallFailed = static_cast<SEC_RC>(0xFFFF);

inline constexpr uint32_t kOpenForReading = 1;  // an existing archive, for import
inline constexpr uint32_t kOpenForWriting = 2;  // a new archive, for export

// Opens (mode 1) or creates (mode 2) `file_name`; with `size_out`, also learns the file's size
// through two moves of the file pointer, which is back at the start afterwards.
SEC_RC SEC_DiskOpen(const char16_t* file_name, uint32_t mode, void** handle_out, uint32_t* size_out);
// Closes the file; a file created for writing takes its name now, whole.
SEC_RC SEC_DiskClose(void* handle);
// Abandons a file created for writing: nothing of it remains, and a file of its name is untouched.
SEC_RC SEC_DiskDiscard(void* handle);
// Reads up to `length` bytes; fewer at the end of the file is a success.
SEC_RC SEC_DiskRead(void* handle, void* buffer, uint32_t length, uint32_t* bytes_read_out);
// Writes exactly `length` bytes or fails.
SEC_RC SEC_DiskWrite(void* handle, const void* buffer, uint32_t length);

}  // namespace qx7sec::archive

#endif  // QX7SEC_ARCHIVE_SECCXHLP_H_
