// Global services: the codec for credentials kept in the registry stand-in.
//
// What it does: a stored credential is either plain text, returned unchanged, or the
// marker "{xgb1}" followed by the base64 form of the bytes (RFC 4648 alphabet, '='
// padding), which keeps any byte (blanks, '=', line breaks) intact in a text file.
//
// What it does not do: this is an encoding, not encryption. Any cipher whose key sits on
// the same host would only be obfuscation. The secrecy of a stored password comes from
// the permissions of the file that holds it (owner only, mode 0600), never from this codec.
#pragma once

extern "C" {

// Decodes `length` bytes of `text`. Returns 0 with *plain pointing to a new buffer of
// *plainLength bytes followed by a terminator (release it with free(), which is what
// QVFree does); 1 for a null argument or a negative length; 2 when the text carries the
// marker but is not valid base64 or decodes to a NUL byte; 3 when no memory is left.
// The output arguments are untouched on failure.
int CPH_Decrypt(const char* text, int length, char** plain, int* plainLength);

// The stored form of `length` bytes: "{xgb1}" + base64. Same results and buffer rules
// as CPH_Decrypt (no 2).
int CPH_Encrypt(const char* plain, int length, char** text, int* textLength);

}  // extern "C"
