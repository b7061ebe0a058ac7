// The update server's catalog for recovery tests: the LPC simulator's fingerprint (its "N"
// words) names device 2181F0EE, build 300, whose image rec-300.bird is scrambled with them.
#ifndef TESTS_E2E_RECOVERY_CATALOG_H
#define TESTS_E2E_RECOVERY_CATALOG_H

constexpr const char* kRecoveryCatalog =
    R"({"devices": [{"serial": "2181F0EE", "firmware_id": "kx-relay-8", "latest": 300,)"
    R"( "builds": [{"build": 300, "version": "2.16.1", "file": "rec-300.bird"}]}],)"
    R"( "recovery": [{"fingerprint": ["0A0B0C0D", "11121314", "21222324", "31323334"],)"
    R"( "serial": "2181F0EE", "build": 300}]})";

#endif
