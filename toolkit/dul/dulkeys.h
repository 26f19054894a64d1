// The two handles of the upper layer: one network key per opened network and one
// association key per association. Callers hold pointers to them and pass those by
// address; the operations check the key tag and set the caller's pointer to null when
// they free a key.
#pragma once

#include <cstdint>
#include <ctime>

#include "dulstructures.h"

constexpr const char* DUL_KEY_NETWORK = "KEY NETWORK";
constexpr const char* DUL_KEY_ASSOCIATION = "KEY ASSOCIATION";
constexpr const char* DUL_NETWORK_TCP = "NETWORK TCP";
constexpr const char* DUL_AE_ACCEPTOR = "AE ACCEPTOR";
constexpr const char* DUL_AE_REQUESTOR = "AE REQUESTOR";
constexpr const char* DUL_AE_BOTH = "AE BOTH";

// Mode bits of a network (and of its associations).
constexpr int DUL_AEACCEPTOR = 1;
constexpr int DUL_AEREQUESTOR = 2;
constexpr int DUL_AEBOTH = 3;

// Option bit: keep the peer's full host name instead of its first label.
constexpr unsigned long DUL_FULLDOMAINNAME = 4;

// Read modes of DUL_ReadPDVs and the transport reads; also the wait modes of
// DUL_ReceiveAssociationRQ (bounded there means: look once, do not wait).
enum DulReadMode : int {
    WaitUnbounded = 0,
    WaitBounded = 1,
};

// Head state of an association: what the next read starts with.
constexpr int DUL_HEAD_NEEDED = 1;  // a PDU head
constexpr int DUL_HEAD_READ = 2;    // the body of the PDU whose head is kept in the key

constexpr int DUL_NO_SOCKET = -1;
constexpr int DUL_KEY_TAG_LENGTH = 40;

// Address families a listening socket accepts.
constexpr int DUL_LISTEN_IPV4 = 1;
constexpr int DUL_LISTEN_IPV6 = 2;

struct DulNetworkKey {
    char keyType[DUL_KEY_TAG_LENGTH];      // DUL_KEY_NETWORK
    char networkType[DUL_KEY_TAG_LENGTH];  // DUL_NETWORK_TCP
    int applicationFunction;               // DUL_AEACCEPTOR / DUL_AEREQUESTOR bits
    int initialState;                      // 1
    int timeout;                           // seconds; read time-out and ARTIM duration
    int requestTimeout;  // seconds a new connection has to deliver its A-ASSOCIATE-RQ
    unsigned long options;
    int port;
    int listenSocket;        // DUL_NO_SOCKET when the network does not accept
    char listenAddress[64];  // bound address as text, IPv6 in brackets ("[::]", "127.0.0.1")
    int listenFamilies;      // DUL_LISTEN_IPV4 / DUL_LISTEN_IPV6 bits
};

struct DulAssociationKey {
    char keyType[DUL_KEY_TAG_LENGTH];  // DUL_KEY_ASSOCIATION
    char networkType[DUL_KEY_TAG_LENGTH];
    int applicationFunction;
    char remoteNode[DUL_LEN_NODE + 1];
    int protocolState;  // 1..13
    int timeout;        // seconds
    time_t timerStart;  // ARTIM start (monotonic seconds), 0 when not running
    // Until the A-ASSOCIATE-RQ has been read whole: the moment (monotonic milliseconds)
    // by which it must have arrived; 0 otherwise.
    long long requestDeadline = 0;
    int requestTimeout = 0;  // seconds, copied from the network key
    // Source and reason of the next A-ABORT the protocol machine sends: set from what the
    // last PDU head showed (unexpected or unrecognised PDU, invalid parameter) or by the
    // caller of DUL_AbortAssociation.
    DulRejectParams abortParams{0, DUL_ABORT_PROVIDER, DUL_ABORT_UNEXPECTED_PDU};
    // An A-ABORT or A-ASSOCIATE-RJ went out: closing first reads away, for a short
    // bounded time, what the peer still sends, so that it sees that answer rather than
    // a connection reset.
    bool answerSent = false;

    uint32_t maxPDVRequestor;  // peer's maximum learned from an A-ASSOCIATE-RQ
    uint32_t maxPDVAcceptor;   // peer's maximum learned from an A-ASSOCIATE-AC
    uint32_t maxPDV;           // transmit maximum: limits outgoing P-DATA-TF
    uint32_t maxPDVInput;      // receive maximum: own maxPDU

    int inputState;  // DUL_HEAD_NEEDED or DUL_HEAD_READ
    uint8_t pduHead[6];
    uint8_t nextPDUType;
    uint8_t nextPDUReserved;
    uint32_t nextPDULength;

    // Cursor over the PDV items of the P-DATA-TF in the receive buffer.
    uint32_t pdvCount;
    int32_t pdvIndex;  // -1: no PDV pending
    DulPdv currentPDV;
    uint8_t* pdvPointer;          // start of the current PDV item (its 4-byte length)
    uint32_t receivedDataLength;  // bytes of the P-DATA-TF body in the buffer

    uint8_t* fragmentBuffer;  // receive buffer, maxPDVInput + 100 bytes, same allocation
    uint32_t fragmentBufferLength;

    int socket;  // DUL_NO_SOCKET once closed
};
