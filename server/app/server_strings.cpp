#include "server/app/server_strings.h"

#include <algorithm>
#include <iterator>

#include "platform/types/codepage.h"
#include "server/model/doc.h"

namespace {

struct Entry {
    UINT id;
    const char* text;  // UTF-8
};

// Sorted by number.
constexpr Entry kTable[] = {
    {104, "Tarvex\n\nTarvex\nTarvex Files (*.scd)\n.scd\nTarvex.Document\nTarvex.Document"},
    {57344, "Tarvex"},
    {61206, "Help.chm"},
    {63015, "驱动名称"},
    {63016, "协议"},
    {63017, "说明"},
    {63018, "调用次数"},
    {63019, "请输入设备名称!"},
    {63020, "设备重名，请重新修改设备的名字"},
    {63021, "驱动名称重名，请重新命名！"},
    {63022, "请输入组名！"},
    {63023, "组名不能包含\".\""},
    {63024, "组重名，请重新修改组的名字！"},
    {63025, "Tag名称不能包含\".\"!"},
    {63026, "Tag重名，请修改为其它不同的名称!"},
    {63027, "不能打开文件"},
    {63028, "导入csv失败, 设备或组无效！"},
    {63029, "不能创建CSV文件！"},
    {63030, "注销OPC服务器成功！"},
    {63031, "注册OPC服务器成功！"},
    {63032, "无法转换成指定的数据类型!"},
    {63033, "当前还有OPC客户端程序连接到Tarvex.exe服务器程序, 确定要退出吗？"},
    {63034, "请选择驱动！"},
    {63035, "标签总数：%d"},
    {63036, "标签上限：%d"},
    {63037, "导入CSV文件"},
    {63038, "导出CSV文件"},
    {63039, "请选择需要修改的驱动！"},
    {63040, "驱动已经被设备调用，禁止删除！"},
    {63041, "值不能为空！"},
    {63042, "添加设备前，至少添加一个驱动！"},
    {63043, "标签为只读属性，禁止写值"},
    {63045, "标签名称"},
    {63046, "寄存器类型"},
    {63047, "寄存器地址"},
    {63048, "是否启用比例缩放"},
    {63049, "值"},
    {63051, "描述"},
    {63052, "写值到%s"},
    {63053, "请输入一个布尔值(1,0或True,False)"},
    {63054, "请输入一个整数值"},
    {63055, "请输入一个无符号整数值"},
    {63056, "请输入一个浮点值"},
    {63057, "请输入一个值"},
    {63058, "默认语言已经选择，您可以到选项对话框改变语言设置"},
    {63059, "协议文件不存在！"},
};

std::string Lookup(UINT id) {
    auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                               [](const Entry& e, UINT value) { return e.id < value; });
    if (it == std::end(kTable) || it->id != id)
        return std::string();
    return it->text;
}

}  // namespace

std::string ServerStringUtf8(UINT id) {
    return Lookup(id);
}

std::string ServerStringGbk(UINT id) {
    std::string utf8 = Lookup(id);
    if (utf8.empty())
        return utf8;
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

void RegisterServerStrings() {
    SetServerTextSource(&ServerStringGbk);
}
