# cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<macro> -P QMFileDigest.cmake
#
# Writes a header defining NAME as the SHA-256 of INPUT in uppercase
# hexadecimal. The header is rewritten only when the digest changed, so what
# includes it is rebuilt only then.
file(SHA256 "${INPUT}" digest)
string(TOUPPER "${digest}" digest)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "#pragma once\n\n#define ${NAME} \"${digest}\"\n")
