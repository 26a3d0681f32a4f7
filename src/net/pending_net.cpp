// Stubs until the socket wrapper and login protocol land; delete each as it is implemented.
#include "daemon/ukesud.h"

void CKesuD::negotiateLogin() {}
bool CKesuD::failAuthentication(const std::string&, CSocket&) { return false; }
bool CKesuD::succeedAuthentication(CSocket&) { return true; }
CSocket::CSocket(SOCKET rawSocket, socketRole role) : m_rawSocket(rawSocket), m_role(role), m_sockaddr{}, m_SSL(nullptr) {}
CSocket::~CSocket() {}
SOCKET CSocket::getSocket() { return m_rawSocket; }
void CSocket::tearDownSSL() {}
int CSocket::Read(void*, size_t) { return -1; }
int CSocket::Write(const void*, size_t) { return -1; }
int CSocket::Write(const std::string&) { return -1; }
void CSocket::Shutdown() {}
int CSocket::Close() { return 0; }
