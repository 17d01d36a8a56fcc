import QtQuick 2.1
import QtQuick.Controls 2.15
import QuorLumvar 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	property string srcTitle : qsTr('[output=html]Choose')
	title: srcTitle
XMLDLGradio {
	 id:ctl_4095
	property string srcTitle : qsTr('[output=html]Before any group')
	title: srcTitle
	checked:false
}
ButtonGroup { id: group_id_1}
XMLDLGradio {
	 id:ctl_4096
	property string srcTitle : qsTr('[output=html]First')
	title: srcTitle
	ButtonGroup.group: group_id_1
	checked:true
	function save() {storeData('first', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
XMLDLGradio {
	 id:ctl_4097
	property string srcTitle : qsTr('[output=html]Second')
	title: srcTitle
	ButtonGroup.group: group_id_1
	checked:false
	function save() {storeData('second', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
ButtonGroup { id: group_id_2}
XMLDLGradio {
	 id:ctl_4098
	property string srcTitle : qsTr('[output=html]Third')
	title: srcTitle
	ButtonGroup.group: group_id_2
	checked:false
}
XMLDLGradio {
	 id:ctl_4099
	property string srcTitle : qsTr('[output=html]Fourth')
	title: srcTitle
	ButtonGroup.group: group_id_2
	checked:true
}
}