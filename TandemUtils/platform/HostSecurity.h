// The host's sensitive-data encryption and its identity-manager key.
#pragma once

#include <cstdint>

#include "TandemUtils/platform/HostTypes.h"
#include "TandemUtils/support/Export.h"

// Encrypts `inputLength` bytes with the key and writes the cipher text, zero-terminated and
// without zero bytes, into `output`. Fails when the key is unusable or the cipher text and its
// terminator do not fit into `outputSize` bytes. `option` is 0.
TANDEM_HOST_API Status EncryptSensitiveData(const unsigned char* input, uint32_t inputLength,
                                            const unsigned char* key, int32_t keyLength,
                                            unsigned char* output, uint32_t outputSize,
                                            int32_t option);
// Decrypts a cipher text written by EncryptSensitiveData and writes the plain bytes,
// zero-terminated, into `output`. Fails on a wrong key, altered or cut cipher text, or output
// that does not fit.
TANDEM_HOST_API Status DecryptSensitiveData(const unsigned char* input, uint32_t inputLength,
                                            const unsigned char* key, int32_t keyLength,
                                            unsigned char* output, uint32_t outputSize,
                                            int32_t option);
// The identity-manager key: bytes owned by the host, valid for the current call.
TANDEM_HOST_API const unsigned char* GetOrlaIdentityManagerEncryptionKey();
// Length of the identity-manager key in bytes; zero or less means no key is available.
TANDEM_HOST_API int32_t GetOrlaIdentityManagerEncryptionKeyLength();
// Makes the host forget the identity-manager key until it supplies it again.
TANDEM_HOST_API void ClearKeysOfOrlaIdentityManager();
