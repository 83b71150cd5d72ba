// The check of a FADS tree that comes from outside (an archive) before it is stored: it must be
// a tree that the FADS operations themselves could have built, so that what a table's ACL state
// says, what the lookups find and what the mask rule applies are the same thing.
//
// Reads the tree only; runs on its caller's frame, under the gate the caller holds.
#ifndef QX7SEC_FADS_FADS_VALIDATE_H_
#define QX7SEC_FADS_FADS_VALIDATE_H_

#include "component/reported.h"
#include "component/trees.h"

namespace qx7sec {

class Frame;

// Checks, in the order of the tree (the table default ACL, then each table with its own ACL, its
// column default ACL and its columns, then the names across the FADS):
//  - every list holds as many nodes as its count says, linked both ways;
//  - every table and column has an ACL state of 1 (none), 2 (uses the default) or 3 (own), and
//    holds an ACL body exactly when the state is 3 (a state 3 without a body would give every
//    right, while the same state made by the operations gives what its entries give);
//  - table names have 1 to 209 characters and column names 1 to 129; no two tables of the FADS,
//    and no two columns of a table, have the same name;
//  - in every ACL, the grant list holds only grants and the deny list only denials, each naming
//    a role of 1 to 30 characters that no other entry of its list names, with a mask of the seven
//    rights (at most 127), as the default role access mask has;
//  - no ACL body is held in two places (a change to one would change the other).
// Names compare as the FADS operations compare them, by the host's wide compare.
//
// Returns 0, or reports the first fault on `f` as class 2 SECERR_INVALID_FORMAT with a message
// that says where it is, by position from 1 ("Table 2 column 1: ACL state 0 invalid"), and
// returns that code; a failed allocation is class 4 under "SecIntHeapAlloc".
Reported ValidateFADSTree(Frame& f, const FADSContents& contents);

}  // namespace qx7sec

#endif  // QX7SEC_FADS_FADS_VALIDATE_H_
