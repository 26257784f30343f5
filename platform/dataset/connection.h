#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dataset/component.h"

namespace dataset {

class TDataSet;
class TCustomConnection;

// What the password dialog of a session needs: adding and removing the
// passwords it is given.
class IDBSession {
 public:
  virtual void AddPassword(const std::u16string& Password) = 0;
  virtual void RemovePassword(const std::u16string& Password) = 0;
  virtual void RemoveAllPasswords() = 0;

 protected:
  ~IDBSession() = default;
};

// The dialogs a user interface may install: the password dialog of a session
// (True when the user gave passwords through the session) and the login
// dialog of a connection (True with the user name and password entered).
// Both are empty unless installed; an empty dialog answers nothing.
using TPasswordDialog = std::function<bool(IDBSession& Session)>;
using TLoginDialog = std::function<bool(const std::u16string& Target, std::u16string& UserName,
                                        std::u16string& Password)>;
void SetPasswordDialog(TPasswordDialog Dialog);
const TPasswordDialog& PasswordDialog();
void SetLoginDialog(TLoginDialog Dialog);
const TLoginDialog& LoginDialog();

using TConnectChangeEvent = std::function<void(TCustomConnection* Sender, bool Connecting)>;
using TLoginEvent = std::function<void(TCustomConnection* Sender, const std::u16string& UserName,
                                       const std::u16string& Password)>;

// A component that connects to something datasets work on. Setting
// Connected runs BeforeConnect, DoConnect, the clients' connect events and
// AfterConnect, or BeforeDisconnect, the clients' events, DoDisconnect and
// AfterDisconnect; nothing when it already stands so. While loading the value
// is remembered and applied by Loaded.
//
// Clients are the objects (datasets above all) that work through the
// connection; they register with an optional event told of every connect and
// disconnect, and unregister before they go.
class TCustomConnection : public TComponent {
 public:
  explicit TCustomConnection(TComponent* AOwner);
  ~TCustomConnection() override;

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool Connected() const { return GetConnected(); }
  virtual void SetConnected(bool Value);

  bool LoginPrompt = false;

  // The registered clients that are datasets, in registration order.
  int DataSetCount() const;
  TDataSet* DataSets(int Index) const;
  void RegisterClient(TObject* Client, TConnectChangeEvent Event = {});
  void UnRegisterClient(TObject* Client);

  TNotifyEvent BeforeConnect;
  TNotifyEvent AfterConnect;
  TNotifyEvent BeforeDisconnect;
  TNotifyEvent AfterDisconnect;
  TLoginEvent OnLogin;

  void Loaded() override;

 protected:
  virtual void DoConnect();
  virtual void DoDisconnect();
  virtual bool GetConnected() const;
  virtual void SendConnectEvent(bool Connecting);
  bool StreamedConnected() const { return FStreamedConnected; }

 private:
  std::vector<std::pair<TObject*, TConnectChangeEvent>> FClients;
  bool FStreamedConnected = false;
};

}  // namespace dataset
