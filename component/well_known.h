// The well-known keys: the object types, names and identifier to which the component gives a
// meaning of its own (the default ACD, the ACLs that protect ACDs, the template ACL, the record
// that holds the security state). They live here, in the lowest folder every other includes, so
// that no layer writes one of them again as a literal.
//
// Constants only; nothing here changes.
#ifndef QX7SEC_COMPONENT_WELL_KNOWN_H_
#define QX7SEC_COMPONENT_WELL_KNOWN_H_

namespace qx7sec {

// Object types of security records and directory objects.
inline constexpr char kACDType = '+';       // an ACD's record, and the ACLs that protect ACDs
inline constexpr char kFADSType = '*';      // a FADS object, and the ACL that protects it
inline constexpr char kTemplateType = '=';  // the template ACL

inline constexpr char16_t kDefaultACDName[] = u"(Default)";
// The identifier of the default ACD (every other ACD is named by its creation time). It is also
// the ACD identifier stored with an ACD's record, but the default ACD's, and with an ACD's own ACL.
inline constexpr char16_t kDefaultACDIdentifier[] = u"*";
inline constexpr char16_t kACDPrefix[] = u"S_QRX_ACD";        // ACLs that protect ACDs
inline constexpr char16_t kTemplatePrefix[] = u"S_QRX_DFLT";  // the template ACL

// The key of one security record: an object type, a prefix and a name.
struct SecurityRecordKey {
  char type;
  const char16_t* prefix;
  const char16_t* name;
};

// The default ACD's record (prefix the ACD's name, name its identifier). It holds the security
// state: its ACD identifier field is the state text (security_state.h).
inline constexpr SecurityRecordKey kStateRecord{kACDType, kDefaultACDName, kDefaultACDIdentifier};
// The ACL that protects the default ACD: who holds Up on it administers the component.
inline constexpr SecurityRecordKey kDefaultACDACL{kACDType, kACDPrefix, kDefaultACDName};

}  // namespace qx7sec

#endif  // QX7SEC_COMPONENT_WELL_KNOWN_H_
