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
  SEC_Token token;          // the creator's, whose rights decide what an ACL in place allows
};
// What the directory answered for a new FADS: its updater and time stamp, its generation, and
// the ACD that its ACL names.
struct StoredFADS {
  char16_t updated_by[std::size(SEC_FADSData{}.UpdatedBy)];
  char timestamp[std::size(SEC_FADSData{}.UpdateTimestamp)];
  uint64_t generation;
  char16_t acd_name[std::size(SEC_ACLData{}.ACDName)];
};

// Stores a new FADS and its ACL in one transaction (fads/seccfads.cpp), so that a FADS never
// exists without its ACL. The caller checks the creator's right to create it first. A FADS of
// that name that exists already fails the store with SECERR_ALREADY_EXISTS, and nothing changes.
//
// A new FADS never replaces an ACL that its creator could not have changed. The record stored
// under the FADS's ACL key ('*' PREFIX NAME) is read with its generation:
//  - None: the initial ACL (owner the creator, ACD `acd_name` or "(Default)") is created, so
//    that an ACL stored meanwhile fails the store (SECERR_ALREADY_EXISTS) instead of being lost.
//  - One: the creator takes it over only with the privileged token, with Up on the default ACD,
//    or with AR and AU on that ACL; a record that is no readable ACL (damaged, of another kind)
//    only by the first two. Otherwise the store is refused with SECERR_ALREADY_EXISTS, naming
//    the ACL's owner, and nothing is stored. An ACL taken over that its creator owns (a name
//    reserved ahead) stays as it is and governs the FADS with its own ACD; any other is
//    replaced by the initial ACL, so that nobody keeps a right the creator did not give.
//    Either write is made only at the generation read: an ACL that another process changed in
//    between fails the store (DSS_STALE) instead of being overwritten.
// An initial ACL that names an ACD other than "(Default)" needs Rd on that ACD (class 2
// SECERR_ACCESS_DENIED, as CheckAccess refuses).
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
