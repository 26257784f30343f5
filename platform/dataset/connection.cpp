/*
 * Runs the connect and disconnect sequence, keeps the clients that are told of it, and holds the
 * password and login dialogs for the whole process. SetConnected drives the sequence, while
 * derived classes supply the work through DoConnect, DoDisconnect and GetConnected; the defaults
 * here do nothing and report no connection.
 */
#include "platform/dataset/connection.h"

#include <algorithm>

#include "platform/dataset/dataset.h"
#include "platform/dataset/errors.h"

namespace dataset {

namespace {

TPasswordDialog& PasswordDialogSlot() {
  // Built on first use, so a dialog can be set during static initialisation of another unit; until
  // then the function is empty.
  static TPasswordDialog dialog;
  return dialog;
}

TLoginDialog& LoginDialogSlot() {
  static TLoginDialog dialog;
  return dialog;
}

}  // namespace

void SetPasswordDialog(TPasswordDialog Dialog) {
  PasswordDialogSlot() = std::move(Dialog);
}

const TPasswordDialog& PasswordDialog() {
  return PasswordDialogSlot();
}

void SetLoginDialog(TLoginDialog Dialog) {
  LoginDialogSlot() = std::move(Dialog);
}

const TLoginDialog& LoginDialog() {
  return LoginDialogSlot();
}

TCustomConnection::TCustomConnection(TComponent* AOwner) : TComponent(AOwner) {}

TCustomConnection::~TCustomConnection() {
  // Called here because FClients and the other members still exist; by the time the base
  // destructor makes the same call they are gone.
  NotifyDestruction();
}

void TCustomConnection::SetConnected(bool Value) {
  if (Loading()) {
    FStreamedConnected = Value;
    return;
  }
  if (Value == GetConnected()) return;
  if (Value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    // Clients are told after the connection is made and, below, before it is dropped, so both
    // events run between DoConnect and DoDisconnect. If DoConnect throws, neither they nor
    // AfterConnect are called.
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(this);
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(this);
  }
}

void TCustomConnection::Loaded() {
  // Must come first: it ends the loading state, without which SetConnected would merely remember
  // the value again.
  TComponent::Loaded();
  if (FStreamedConnected) {
    FStreamedConnected = false;
    SetConnected(true);
  }
}

int TCustomConnection::DataSetCount() const {
  return static_cast<int>(std::count_if(FClients.begin(), FClients.end(), [](const auto& c) {
    return dynamic_cast<TDataSet*>(c.first) != nullptr;
  }));
}

TDataSet* TCustomConnection::DataSets(int Index) const {
  int i = 0;
  for (const auto& client : FClients) {
    if (auto* ds = dynamic_cast<TDataSet*>(client.first)) {
      // Only datasets are counted, so with clients A, a non-dataset and B, index 1 is B.
      if (i++ == Index) return ds;
    }
  }
  throw EComponentError("List index out of bounds (" + std::to_string(Index) + ")");
}

void TCustomConnection::RegisterClient(TObject* Client, TConnectChangeEvent Event) {
  // Registering again replaces the event and moves the client to the end, so a client is never
  // listed twice.
  UnRegisterClient(Client);
  FClients.emplace_back(Client, std::move(Event));
}

void TCustomConnection::UnRegisterClient(TObject* Client) {
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(),
                                [Client](const auto& c) { return c.first == Client; }),
                 FClients.end());
}

void TCustomConnection::DoConnect() {}

void TCustomConnection::DoDisconnect() {}

bool TCustomConnection::GetConnected() const {
  return false;
}

void TCustomConnection::SendConnectEvent(bool Connecting) {
  // A copy: an event may unregister its client.
  const auto clients = FClients;
  for (const auto& [client, event] : clients)
    if (event) event(this, Connecting);
}

}  // namespace dataset
