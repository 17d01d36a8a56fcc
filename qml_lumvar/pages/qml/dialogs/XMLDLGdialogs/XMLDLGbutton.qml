import QtQuick 2.15
import QtQuick.Controls 2.15

// A push button showing its title.
Button {
    id: button
    property string srcTitle
    property string title
    text: title
    contentItem: Text {
        text: button.text
        font: button.font
        textFormat: Text.StyledText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
