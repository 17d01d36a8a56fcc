#include "qml_lumvar/view/toolkit_hooks.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qml_lumvar/startup/resources.h"

namespace quor_lumvar {

const char* const* quor_qml_files(int& count) {
  static const char* const files[] = {
    "client/hoverbar.qml",
    "client/session.qml",
    "common/AboutWindow.qml",
    "common/ActivityIndicator.qml",
    "common/AddServerDialog.qml",
    "common/AdminDialog.qml",
    "common/EvrionPushDialog.qml",
    "common/EvrionPushWindow.qml",
    "common/EvrionSetupDialog.qml",
    "common/EvrionSetupDialogDeprecated.qml",
    "common/ChangeComputerAdminDialog.qml",
    "common/ChangeComputerPasswordDialog.qml",
    "common/ChatView.qml",
    "common/ChatWindow.qml",
    "common/CheckingInvite.qml",
    "common/CheckingServer.qml",
    "common/CodeInputView.qml",
    "common/CompatControls/Action.qml",
    "common/CompatControls/Button.qml",
    "common/CompatControls/ButtonStyle.qml",
    "common/CompatControls/CheckBox.qml",
    "common/CompatControls/CheckBoxStyle.qml",
    "common/CompatControls/ComboBox.qml",
    "common/CompatControls/ComboBoxStyle.qml",
    "common/CompatControls/ExclusiveGroup.qml",
    "common/CompatControls/ExclusiveGroupHandler.qml",
    "common/CompatControls/ListView.qml",
    "common/CompatControls/Menu.qml",
    "common/CompatControls/MenuItem.qml",
    "common/CompatControls/MenuSeparator.qml",
    "common/CompatControls/MenuStyle.qml",
    "common/CompatControls/RadioButton.qml",
    "common/CompatControls/RadioButtonStyle.qml",
    "common/CompatControls/ScrollView.qml",
    "common/CompatControls/ScrollViewStyle.qml",
    "common/CompatControls/TableView.qml",
    "common/CompatControls/TableViewColumn.qml",
    "common/CompatControls/TableViewStyle.qml",
    "common/CompatControls/Test/AllCompatControls.qml",
    "common/CompatControls/Test/ControlTestSection.qml",
    "common/CompatControls/Test/ToastMessage.qml",
    "common/CompatControls/TextArea.qml",
    "common/CompatControls/TextField.qml",
    "common/CompatControls/TextFieldStyle.qml",
    "common/CompatControls/TextInputContextMenu.qml",
    "common/ComputerHistoryDialog.qml",
    "common/ConnectRestore.qml",
    "common/ConnectionNotification.qml",
    "common/CreateGroupDialog.qml",
    "common/CreateTCPTunnelRuleDialog.qml",
    "common/CreateTCPTunnelRuleDialogNoRaw.qml",
    "common/CreateTCPTunnelRuleDialogV2.qml",
    "common/DashboardStatusBar.qml",
    "common/DashboardWindow.qml",
    "common/DeleteComputer.qml",
    "common/DeleteGroupDialog.qml",
    "common/DesktopStreamWindow.qml",
    "common/DisplayInfo.qml",
    "common/EditComputerInfo.qml",
    "common/EditComputerInfoDeprecated.qml",
    "common/EditSessionInfoDialog.qml",
    "common/EmailInvitationDialog.qml",
    "common/EmptyDashboardScreen.qml",
    "common/EventlogWindow.qml",
    "common/FileTransferWindow.qml",
    "common/ForgotPasswordView.qml",
    "common/FullScreenWindow.qml",
    "common/QuorEvrionConnect.qml",
    "common/QuorEvrionConnectDeprecated.qml",
    "common/QuorCustomWaitingConnectionScreen.qml",
    "common/QuorFileManager.qml",
    "common/QuorGridListComboView.qml",
    "common/QuorNavigatingListView.qml",
    "common/QuorNotificationBar.qml",
    "common/QuorNotificationCenter.qml",
    "common/QuorNotificationCenterDeprecated.qml",
    "common/QuorOptimizeResolution/ORLocalMonitor.qml",
    "common/QuorOptimizeResolution/ORMenu.qml",
    "common/QuorOptimizeResolution/ORRemoteMonitor.qml",
    "common/QuorOptimizeResolution/ORTopLevelMenu.qml",
    "common/QuorOptimizeResolution/ORWindow.qml",
    "common/QuorSessionStatusBar.qml",
    "common/QuorSessionToolbar.qml",
    "common/QuorUILayouts/QuorFormLayout.qml",
    "common/QuorUILayouts/QuorLoginLayout.qml",
    "common/QuorUILayouts/QuorLoginLayoutForm.qml",
    "common/QuorUILayouts/QuorSessionDetailsLayout.qml",
    "common/QuorUIToolbox/QuorAction.qml",
    "common/QuorUIToolbox/QuorBackground.qml",
    "common/QuorUIToolbox/QuorBlueNotification.qml",
    "common/QuorUIToolbox/QuorButton.qml",
    "common/QuorUIToolbox/QuorButtonBadge.qml",
    "common/QuorUIToolbox/QuorButtonProgressBar.qml",
    "common/QuorUIToolbox/QuorCheckBox.qml",
    "common/QuorUIToolbox/QuorCircleButton.qml",
    "common/QuorUIToolbox/QuorComboBox.qml",
    "common/QuorUIToolbox/QuorComputerInfoToolTip.qml",
    "common/QuorUIToolbox/QuorComputerListDelegate.qml",
    "common/QuorUIToolbox/QuorCustomizationImage.qml",
    "common/QuorUIToolbox/QuorDropDownMenuStyle.qml",
    "common/QuorUIToolbox/QuorExclusiveGroup.qml",
    "common/QuorUIToolbox/QuorFMListView.qml",
    "common/QuorUIToolbox/QuorFileBrowser.qml",
    "common/QuorUIToolbox/QuorGridViewTile.qml",
    "common/QuorUIToolbox/QuorImage.qml",
    "common/QuorUIToolbox/QuorLabel.qml",
    "common/QuorUIToolbox/QuorListView.qml",
    "common/QuorUIToolbox/QuorMainWindow.qml",
    "common/QuorUIToolbox/QuorMenuBarButtonStyle.qml",
    "common/QuorUIToolbox/QuorMessageDialog.qml",
    "common/QuorUIToolbox/QuorNotification.qml",
    "common/QuorUIToolbox/QuorNotificationTextArea.qml",
    "common/QuorUIToolbox/QuorNotificationViewDeprecated.qml",
    "common/QuorUIToolbox/QuorPanels.qml",
    "common/QuorUIToolbox/QuorProgressDialog.qml",
    "common/QuorUIToolbox/QuorRectangle.qml",
    "common/QuorUIToolbox/QuorScrollView.qml",
    "common/QuorUIToolbox/QuorScrolloid.qml",
    "common/QuorUIToolbox/QuorSeparator.qml",
    "common/QuorUIToolbox/QuorSessionOverviewTile.qml",
    "common/QuorUIToolbox/QuorSessionsListViewDelegate.qml",
    "common/QuorUIToolbox/QuorSettingsButton.qml",
    "common/QuorUIToolbox/QuorSettingsTextField.qml",
    "common/QuorUIToolbox/QuorShareCheckboxDelegate.qml",
    "common/QuorUIToolbox/QuorShareSectionDelegate.qml",
    "common/QuorUIToolbox/QuorShareTableRowDelegate.qml",
    "common/QuorUIToolbox/QuorTagsField.qml",
    "common/QuorUIToolbox/QuorTextArea.qml",
    "common/QuorUIToolbox/QuorTextField.qml",
    "common/QuorUIToolbox/QuorToolbarButtonStyle.qml",
    "common/QuorUIToolbox/QuorTopBar.qml",
    "common/QuorUIToolbox/QuorUtilityWindow.qml",
    "common/QuorUIToolbox/QuorVolumeSlider.qml",
    "common/QuorUIToolbox/QuorWindowRect.qml",
    "common/QuorUIToolbox/RegionControl.qml",
    "common/QuorVideo.qml",
    "common/QuorVideoNext.qml",
    "common/QuorWhiteboard.qml",
    "common/InviteDialog.qml",
    "common/InviteOperatorDialog.qml",
    "common/JoinSessionWindow.qml",
    "common/KeyNavigationOrder.qml",
    "common/LoginView.qml",
    "common/LoginView1fa.qml",
    "common/LoginView2fa.qml",
    "common/MigrateComputerDialog.qml",
    "common/NewSystemInfoWindow.qml",
    "common/OpenRecording.qml",
    "common/OptionsLumvarSessionDialog.qml",
    "common/RemoteAccessDialog.qml",
    "common/RemoteAccessView.qml",
    "common/RemoteSupportView.qml",
    "common/RemoveComputerFromGroupDialog.qml",
    "common/Separator.qml",
    "common/SessionDetailDialog.qml",
    "common/SessionPage.qml",
    "common/SettingsView.qml",
    "common/SettingsViewD1.qml",
    "common/ShareComputerDialog.qml",
    "common/ShareGroupDialog.qml",
    "common/ShutdownComputerDialog.qml",
    "common/ShutdownComputerDialogV2.qml",
    "common/SignupSuccess.qml",
    "common/SignupView.qml",
    "common/SimpleButton.qml",
    "common/SimpleProgressBar.qml",
    "common/SquareButton.qml",
    "common/StartStreamingQuestion.qml",
    "common/StartWindow.qml",
    "common/TalkView.qml",
    "common/TouchPadWindow.qml",
    "common/WakeOnLanDialog.qml",
    "common/WelcomeWindow.qml",
    "common/viewer.qml",
    "console.qml",
    "dialogs/XMLDLGdialogs/XMLDLGbutton.qml",
    "dialogs/XMLDLGdialogs/XMLDLGcheck.qml",
    "dialogs/XMLDLGdialogs/XMLDLGcombobox.qml",
    "dialogs/XMLDLGdialogs/XMLDLGdialog.qml",
    "dialogs/XMLDLGdialogs/XMLDLGedit.qml",
    "dialogs/XMLDLGdialogs/XMLDLGradio.qml",
    "dialogs/XMLDLGdialogs/XMLDLGstatic.qml",
    "dialogs/XMLDLGdialogs/XMLDLGtextarea.qml",
    "root.qml",
    "singletons/root_handler.qml",
    "singletons/server_handlers.qml",
    "singletons/server_login_handlers.qml",
    "singletons/session_handlers.qml",
    "style/QuorStyles.qml",
  };
  count = static_cast<int>(std::size(files));
  return files;
}

}  // namespace quor_lumvar

namespace lumvar_qml {

bool (*qml_import_exists_hook)(const QString& path) = nullptr;

bool flickable_child_mouse_hook(QQuickItem* child) {
  if (child == nullptr) return false;
  const bool text_item = child->inherits("QQuickTextInput") || child->inherits("QQuickTextEdit");
  return text_item && child->property("selectByMouse").toBool();
}

namespace {

// The engine asks for every import candidate, so a lookup must cost less
// than the stat it saves: the folder is compared once, and the rest of the
// path is looked up in place, without converting or copying it.
struct import_table {
  import_table() : folder(QString::fromStdString(get_resource_path("qml", ""))) {
    int count = 0;
    const char* const* files = quor_lumvar::quor_qml_files(count);
    names.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back(QString::fromUtf8(files[i]).toStdU16String());
    for (const std::u16string& name : names) lookup.insert(name);
  }

  bool contains(const QString& path) const {
    if (!path.startsWith(folder)) return false;
    const std::u16string_view rest(reinterpret_cast<const char16_t*>(path.utf16()) + folder.size(),
                                   static_cast<size_t>(path.size() - folder.size()));
    return lookup.count(rest) != 0;
  }

  QString folder;
  std::vector<std::u16string> names;
  std::unordered_set<std::u16string_view> lookup;
};

}  // namespace

bool qml_import_exists(const QString& path) {
  static const import_table table;  // built once, thread-safe, then only read
  return table.contains(path);
}

void install_import_hook() { qml_import_exists_hook = &qml_import_exists; }

namespace {

// Stock Qt gives a flickable no say about its children beyond its own child
// mouse filter: the filter is switched off for the flickables around the
// pressed text item and back on at the release.
class flickable_text_selection : public QObject {
public:
  explicit flickable_text_selection(QObject* parent) : QObject(parent) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) {
      if (auto* window = qobject_cast<QQuickWindow*>(watched))
        press(window, static_cast<QMouseEvent*>(event)->windowPos());
    } else if (event->type() == QEvent::MouseButtonRelease && qobject_cast<QQuickWindow*>(watched) != nullptr) {
      restore();
    }
    return false;
  }

private:
  void press(QQuickWindow* window, const QPointF& scene_position) {
    restore();
    QQuickItem* item = window->contentItem();
    while (item != nullptr) {
      const QPointF local = item->mapFromScene(scene_position);
      QQuickItem* child = item->childAt(local.x(), local.y());
      if (child == nullptr) break;
      item = child;
    }
    if (!flickable_child_mouse_hook(item)) return;
    for (QQuickItem* around = item->parentItem(); around != nullptr; around = around->parentItem()) {
      if (!around->inherits("QQuickFlickable") || !around->filtersChildMouseEvents()) continue;
      around->setFiltersChildMouseEvents(false);
      released_.push_back(around);
    }
  }

  void restore() {
    for (const QPointer<QQuickItem>& flickable : released_)
      if (flickable) flickable->setFiltersChildMouseEvents(true);
    released_.clear();
  }

  std::vector<QPointer<QQuickItem>> released_;
};

}  // namespace

void install_flickable_hook() {
  QCoreApplication* app = QCoreApplication::instance();
  app->installEventFilter(new flickable_text_selection(app));
}

}  // namespace lumvar_qml
