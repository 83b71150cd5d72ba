// The six key-management entry points. The host's directory keys are not this component's
// business: each answers "not supported" at once, without frame, gate, trace or report, and is
// safe to call before the process is initialized.
#include "component/entry_points.h"

SEC_RC SecGenerateDirectoryKeys(uint32_t, uint32_t, void*, uint32_t) { return SECERR_NDEFSERV; }
SEC_RC SecRecoverDirectoryKeys(uint32_t, uint32_t, void*, uint32_t) { return SECERR_NDEFSERV; }
SEC_RC SecMoveDirectoryKey(uint32_t, uint32_t, uint32_t, void*) { return SECERR_NDEFSERV; }
SEC_RC SecQuerySymmetricKey(uint32_t, uint32_t, void*, void*) { return SECERR_NDEFSERV; }
SEC_RC SecSetSymmetricKey(uint32_t, uint32_t, void*, void*) { return SECERR_NDEFSERV; }
SEC_RC SecRecoverKeyUsingRSAPrivateKey(uint32_t, uint32_t, uint32_t, void*) { return SECERR_NDEFSERV; }
