/*
 * ovra_tcp_client: release version of the library.
 *
 * This header is the one place where the version is stated; the build reads
 * it to name the package, the shared library and the DLL's version resource.
 *
 * ABI policy: the major version is the ABI version (OVRA_CLIENT_ABI_VERSION and
 * the number in the SONAME libovra_tcp_client.so.<major>) and changes only when a
 * record layout, a function signature or a documented meaning changes
 * incompatibly; minor releases add compatible features; patch releases fix bugs.
 */
#ifndef OVRA_TCP_CLIENT_VERSION_H
#define OVRA_TCP_CLIENT_VERSION_H

#define OVRA_TCP_CLIENT_VERSION_MAJOR 1
#define OVRA_TCP_CLIENT_VERSION_MINOR 1
#define OVRA_TCP_CLIENT_VERSION_PATCH 0

/* The version as one number, major * 10000 + minor * 100 + patch, for #if tests. */
#define OVRA_TCP_CLIENT_VERSION_NUMBER                                             \
    (OVRA_TCP_CLIENT_VERSION_MAJOR * 10000 + OVRA_TCP_CLIENT_VERSION_MINOR * 100 + \
     OVRA_TCP_CLIENT_VERSION_PATCH)

#endif /* OVRA_TCP_CLIENT_VERSION_H */
