// The names the local certificate authority may sign: the subtrees of its name-constraints
// extension (RFC 5280 4.2.1.10), written and read as DER, and the same matching that verifiers
// apply, so that a server certificate never names what a phone would refuse.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct address_range {
    std::vector<uint8_t> address;  // 4 or 16 bytes
    std::vector<uint8_t> mask;     // as long as the address
};

struct name_constraints {
    // DNS subtrees: "home.arpa" is the name and every name below it; ".local" only the names below.
    std::vector<std::string> permitted_names;
    std::vector<std::string> excluded_names;
    std::vector<address_range> permitted_addresses;
};

// The subtrees of a new authority: the names a test on this computer and its local network needs
// (localhost, .local, home.arpa, .internal, .lan, and host_name itself but not the names below it)
// and the loopback, private, link-local and shared address ranges of IPv4 and IPv6.
name_constraints local_network_constraints(const std::string& host_name);

// The extension's value (NameConstraints) as DER, and back; false when the bytes are not one.
std::vector<uint8_t> encode_name_constraints(const name_constraints& constraints);
bool decode_name_constraints(const std::vector<uint8_t>& der, name_constraints* out);

// Whether a certificate of the authority may carry this DNS name, or this address (text form).
bool permits_name(const name_constraints& constraints, const std::string& name);
bool permits_address(const name_constraints& constraints, const std::string& address);

// An address as its 4 or 16 bytes; empty when the text is not an IPv4 or IPv6 address.
std::vector<uint8_t> address_bytes(const std::string& address);
