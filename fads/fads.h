// The interface of the FADS: the data of a FADS handle, and its trace.
//
// The data lives on the handle's heap and is used only under the component gate; nothing here
// locks.
#ifndef QX7SEC_FADS_FADS_H_
#define QX7SEC_FADS_FADS_H_

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "access/access.h"
#include "component/trees.h"
#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"
#include "qx7sec/records.h"

namespace qx7sec {

// ---- FADS (handle kind 2) ----

inline constexpr std::size_t kACDNameCapacity = 32;  // an ACD name and its terminator, with room to spare

struct FADSHandleData {
  SEC_Token token;
  const char16_t* long_principal;  // inside the token; empty for the privileged token
  const char16_t* short_principal;
  char16_t acd_name[kACDNameCapacity];  // the ACD of the FADS's own ACL; empty for a new FADS
  FADSContents* contents;               // on the handle's heap, never null once opened
  char struct_id[9];                    // "FADS1.0 "
  SEC_FADSData copy;                    // the caller's record as last read or stored
  // The stored FADS this handle read or last stored, and that object's generation then; an
  // update of the same FADS expects to find it still. Empty and 0: none.
  char16_t stored_prefix[std::size(SEC_FADSData{}.Prefix)];
  char16_t stored_name[std::size(SEC_FADSData{}.Name)];
  uint64_t generation;
};

class Frame;
class Reported;

// A FADS to be stored for the first time, with the first ACL that protects it.
struct NewFADS {
  const char16_t* prefix;
  const char16_t* name;
  const FADSContents* contents;
  const char16_t* owner;     // of the new ACL: the creator's long principal name
  const char16_t* acd_name;  // the ACD whose roles the tables and columns use; empty: (Default)
  const char16_t* updated_by;
  const char16_t* description;
  const char* requester;    // whose heaps and batch the store uses
  const char* object_step;  // the step a failure to create the object is reported under
};
// What the directory answered for a new FADS: its updater and time stamp, and its generation.
struct StoredFADS {
  char16_t updated_by[std::size(SEC_FADSData{}.UpdatedBy)];
  char timestamp[std::size(SEC_FADSData{}.UpdateTimestamp)];
  uint64_t generation;
};

// Stores a new FADS and its initial ACL in one transaction (fads/seccfads.cpp), so that a FADS
// never exists without its ACL. An ACL found in place for a FADS that does not exist (left by a
// crash, or stored ahead by someone) is replaced: nobody keeps a right on the new FADS that its
// creator did not give. The caller checks the creator's right first. A FADS of that name that
// exists already fails the store with SECERR_ALREADY_EXISTS, and nothing changes.
Reported StoreNewFADS(Frame& f, const NewFADS& fads, StoredFADS* out);

}  // namespace qx7sec

// The FADS of an open FADS handle (fads/fads_trace.cpp): one block with the header ("FADS -
// prefix.name timestamp updated-by description") and each table and column with its ACL state;
// then the table default ACL, the column default ACL of the first table, and each unique table
// and column ACL, each as an ACL trace of its own ("No table default ACL" and "No column default
// ACL for table ..." as single trace points when those are missing).
SEC_RC SecIntTraceFADS(QX7HostThreadBlock* thread, SECProcessBlock* process,
                       const qx7sec::FADSHandleData* fads);

#endif  // QX7SEC_FADS_FADS_H_
