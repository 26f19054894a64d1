// The two handles of the upper layer: one network key per opened network and one
// association key per association. Callers hold pointers to them and pass those by
// address; the operations check the key tag and set the caller's pointer to null when
// they free a key.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "dulstream.h"
#include "dulstructures.h"

class DulTls;
typedef struct ssl_st SSL;

// The protocol machine's states, events and actions, numbered as its table numbers them.
// Protocol states.
enum class DulState : int {
    Sta1 = 1,    // idle
    Sta2 = 2,    // transport open, awaiting A-ASSOCIATE-RQ PDU
    Sta3 = 3,    // awaiting local A-ASSOCIATE response
    Sta4 = 4,    // awaiting transport connection to complete
    Sta5 = 5,    // awaiting A-ASSOCIATE-AC or -RJ PDU
    Sta6 = 6,    // association established
    Sta7 = 7,    // awaiting A-RELEASE-RP PDU
    Sta8 = 8,    // awaiting local A-RELEASE response
    Sta9 = 9,    // release collision, requester, awaiting local response
    Sta10 = 10,  // release collision, acceptor, awaiting A-RELEASE-RP PDU
    Sta11 = 11,  // release collision, requester, awaiting A-RELEASE-RP PDU
    Sta12 = 12,  // release collision, acceptor, awaiting local response
    Sta13 = 13,  // awaiting transport close
};

// Event codes 0..18 (the standard's Evt1..Evt19).
enum class DulEvent : int {
    AssociateRequestLocal = 0,
    TransportConnConfirmLocal = 1,
    AssociateACPdu = 2,
    AssociateRJPdu = 3,
    TransportConnIndication = 4,
    AssociateRQPdu = 5,
    AssociateResponseAccept = 6,
    AssociateResponseReject = 7,
    PDataRequest = 8,
    PDataPdu = 9,
    ReleaseRequest = 10,
    ReleaseRQPdu = 11,
    ReleaseRPPdu = 12,
    ReleaseResponse = 13,
    AbortRequest = 14,
    AbortPdu = 15,
    TransportClosed = 16,
    ArtimExpired = 17,
    InvalidPdu = 18,
};

// Action codes; NoAction marks an empty cell.
enum class DulAction : uint8_t {
    AE_1 = 0,
    AE_2,
    AE_3,
    AE_4,
    AE_5,
    AE_6,
    AE_7,
    AE_8,
    DT_1,
    DT_2,
    AA_1,
    AA_2,
    AA_2T,
    AA_3,
    AA_4,
    AA_5,
    AA_6,
    AA_7,
    AA_8,
    AR_1,
    AR_2,
    AR_3,
    AR_4,
    AR_5,
    AR_6,
    AR_7,
    AR_8,
    AR_9,
    AR_10,
    NoAction = 29,
};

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
// A called presentation address "tls://host:port" asks for DICOM over TLS.
constexpr const char* DUL_TLS_PREFIX = "tls://";
constexpr int DUL_KEY_TAG_LENGTH = 40;

// Address families a listening socket accepts.
constexpr int DUL_LISTEN_IPV4 = 1;
constexpr int DUL_LISTEN_IPV6 = 2;

struct DulNetworkKey {
    char keyType[DUL_KEY_TAG_LENGTH];      // DUL_KEY_NETWORK
    char networkType[DUL_KEY_TAG_LENGTH];  // DUL_NETWORK_TCP
    int applicationFunction;               // DUL_AEACCEPTOR / DUL_AEREQUESTOR bits
    DulState initialState;                 // Sta1
    int timeout;                           // seconds; read time-out and ARTIM duration
    int requestTimeout;  // seconds a new connection has to deliver its A-ASSOCIATE-RQ
    unsigned long options;
    int port;
    int listenSocket;        // DUL_NO_SOCKET when the network does not accept
    char listenAddress[64];  // bound address as text, IPv6 in brackets ("[::]", "127.0.0.1")
    int listenFamilies;      // DUL_LISTEN_IPV4 / DUL_LISTEN_IPV6 bits
    // DICOM over TLS (TlsPort): the second listening socket, its port, and the contexts
    // both sides of the network use (nullptr without TLS settings). With ListeningPort=0
    // beside TlsPort the plain socket stays closed (listenSocket DUL_NO_SOCKET, port 0).
    int tlsListenSocket = DUL_NO_SOCKET;
    int tlsPort = 0;
    DulTls* tls = nullptr;  // owned

    DulNetworkKey() = default;
    ~DulNetworkKey();  // frees the TLS contexts
    DulNetworkKey(const DulNetworkKey&) = delete;
    DulNetworkKey& operator=(const DulNetworkKey&) = delete;
};

struct DulAssociationKey {
    char keyType[DUL_KEY_TAG_LENGTH];  // DUL_KEY_ASSOCIATION
    char networkType[DUL_KEY_TAG_LENGTH];
    int applicationFunction;
    char remoteNode[DUL_LEN_NODE + 1];
    DulState protocolState;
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

    // What the pending stage read of the connection before the association had a key (the
    // A-ASSOCIATE-RQ, or whatever came instead): read before the socket.
    std::vector<uint8_t> prefix;
    size_t prefixPosition = 0;
    // Given by a server that may release an idle association to make room: where the
    // moment the association began waiting for its next PDU is kept (0 while a PDU is
    // being read), and a descriptor whose readability ends that wait as a time-out would.
    std::atomic<long long>* idleSince = nullptr;
    int wakeFd = -1;
    // The stream the pending stage read through (a plain socket's reads do not use it).
    std::unique_ptr<DulStream> stream;

    // Bytes the transport received beyond what was asked for (the next PDU head, the
    // rest of a body): read ahead so that a PDU takes as few calls as the socket allows.
    // Half a 512 x 512 CT image: a receiver that fell behind catches up in a few calls.
    static constexpr size_t kReadAheadBytes = 262144;
    uint8_t readAhead[kReadAheadBytes];
    size_t readAheadLength = 0;
    size_t readAheadPosition = 0;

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

    // Memory the next P-DATA-TF's fragment goes to instead of fragmentBuffer, when the PDU
    // holds a single data-set PDV of at most fragmentAreaRoom bytes (DUL_ReceiveFragmentInto).
    // Taken by that one read, whatever the PDU turns out to hold; the memory is scratch for
    // it unless the fragment landed there.
    uint8_t* fragmentArea = nullptr;
    size_t fragmentAreaRoom = 0;

    int socket;  // DUL_NO_SOCKET once closed
    // The TLS session over the socket (nullptr: plain TCP). Every read and write of the
    // association goes through it; the socket is then non-blocking.
    SSL* tls = nullptr;
    char peerAddress[64] = {};  // the accepted peer's numeric address
    // The subject of the certificate the peer presented in the handshake (empty: none).
    char peerSubject[256] = {};
    char peerCommonName[DUL_LEN_NODE + 1] = {};
};
