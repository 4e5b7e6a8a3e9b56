/*
 * Turns a service refusal into an explanation for the user. RefusalCode reads a numeric error code
 * from a short JSON reply, kExplanations maps codes to UTF-8 texts, and WithAddresses puts the
 * fetched addresses where a text holds %ADDRESS%. RefusalExplanation converts the text to GBK
 * before filling in the addresses and prefixes a blank line, while RefusalExplanationUtf8 works
 * from a known code and stays in UTF-8. ExplainedRefusalCodes lists the table's codes in table
 * order.
 */
#include "app/refusal_texts.h"

#include <cmath>

#include "json/json_document.h"
#include "text/gbk_codec.h"

namespace quill {
namespace {

// Refusals are a few hundred bytes; anything far longer is some other reply.
constexpr std::size_t kLongestRefusal = 16u << 10;

// %ADDRESS% stands for the list of addresses the service was asked to fetch.
constexpr char kAddressMark[] = "%ADDRESS%";

struct Explanation {
    int code;
    const char* text;  // UTF-8
};

// Shared by the codes that point at the request itself rather than the picture.
constexpr char kProgramFault[] =
    "发生了什么:人脸服务没能读懂本程序发出的请求。这是程序本身的问题,不是图片的问题。\r\n"
    "怎么办:请重试一次;若一再出现,请更新或重新安装 Quillmere。";

// Searched linearly and the first match wins; a code not listed gets no explanation.
constexpr Explanation kExplanations[] = {
    {100, kProgramFault},
    {101, kProgramFault},
    {102, kProgramFault},
    {103, kProgramFault},
    {104,
     "发生了什么:发给人脸服务的图片数据太大,服务拒绝接收。\r\n"
     "怎么办:请换用较小的图片(每张不超过10MB),或先用图片软件缩小后再试。"},
    {105,
     "发生了什么:图片数据发送得太慢,人脸服务等不及就放弃了。\r\n"
     "怎么办:电脑可能正忙,请稍等片刻后重试。"},
    {106, kProgramFault},
    {107,
     "发生了什么:选中的人脸框不是一个有效的矩形,人脸服务没有接受它。\r\n"
     "怎么办:请重新载入这张图片,再点一次想要的人脸;若一再出现,请更新或重新安装 Quillmere。"},
    {200,
     "发生了什么:人脸服务无法下载这个地址的图片:\r\n%ADDRESS%\r\n"
     "怎么办:请确认地址完整无误、能在浏览器中打开,并且指向一张图片;"
     "也可以先把图片保存到电脑上,再用“本地上传”选择它。"},
    {201,
     "发生了什么:图片地址不是以 http:// 或 https:// 开头,人脸服务只能下载这两种地址:\r\n"
     "%ADDRESS%\r\n"
     "怎么办:请输入完整的网址,或者用“本地上传”选择电脑上的图片。"},
    {202,
     "发生了什么:图片所在的网站回复了错误(例如网页不存在或禁止访问),没有给出图片:\r\n"
     "%ADDRESS%\r\n"
     "怎么办:请在浏览器中打开这个地址核对;也可以先把图片保存到电脑上,再用“本地上传”选择它。"},
    {203,
     "发生了什么:这个地址的图片文件太大(超过10MB),人脸服务没有下载完:\r\n%ADDRESS%\r\n"
     "怎么办:请换一张较小的图片,或先保存到电脑上缩小后再用“本地上传”。"},
    {204,
     "发生了什么:下载图片超时,图片所在的网站太慢或没有回应:\r\n%ADDRESS%\r\n"
     "怎么办:请检查网络后重试,或先把图片保存到电脑上,再用“本地上传”选择它。"},
    {300,
     "发生了什么:图片文件是空的,里面没有任何内容。\r\n"
     "怎么办:请确认选对了文件,或换一张图片。"},
    {301,
     "发生了什么:图片文件已损坏,无法读出图像。\r\n"
     "怎么办:请用看图软件打开它核对,或换一张图片。"},
    {302,
     "发生了什么:图片文件不完整,可能没有下载完或复制时中断了。\r\n"
     "怎么办:请重新下载或复制这张图片,或换一张图片。"},
    {303,
     "发生了什么:这种图片格式人脸服务不支持,它只认 JPEG、PNG 和 BMP 图片。\r\n"
     "怎么办:请先用图片软件把它另存为 JPG 或 PNG 格式,再选择另存的文件。"},
    {304,
     "发生了什么:图片的像素太多(超过4096×4096),人脸服务不处理这么大的图片。\r\n"
     "怎么办:请先用图片软件把它缩小后再试。"},
    {305,
     "发生了什么:发给人脸服务的图片数据已损坏,无法还原成图片。\r\n"
     "怎么办:请重试一次;若一再出现,请换一张图片。"},
    {306,
     "发生了什么:图片太小,每条边至少需要16个像素。\r\n"
     "怎么办:请换一张更大、更清晰的照片。"},
    {307,
     "发生了什么:图片太窄长,长边最多只能是短边的20倍。\r\n"
     "怎么办:请先把图片裁剪到人脸附近,再选择裁剪后的文件。"},
    {308,
     "发生了什么:这个 BMP 文件的内部格式人脸服务不支持。\r\n"
     "怎么办:请先用图片软件把它另存为普通 BMP、JPG 或 PNG 格式后再试。"},
    {400,
     "发生了什么:人脸服务在图片中没有找到人脸。\r\n"
     "怎么办:请换一张人脸正对镜头、清晰、光线充足、没有遮挡的照片。"},
    {401,
     "发生了什么:人脸服务在模板图中没有找到人脸。\r\n"
     "怎么办:请给模板图换一张人脸正对镜头、清晰、光线充足的照片。"},
    {402,
     "发生了什么:人脸服务在目标图中没有找到人脸。\r\n"
     "怎么办:请给目标图换一张人脸正对镜头、清晰、光线充足的照片。"},
    {403,
     "发生了什么:照片中的人脸太小,无法融合。\r\n"
     "怎么办:请换一张人脸更大的照片,或先把照片裁剪到人脸附近再试。"},
    {404,
     "发生了什么:照片中的人脸太暗或太模糊,看不清五官,无法融合。\r\n"
     "怎么办:请换一张更亮、更清晰的照片。"},
    {405,
     "发生了什么:在模板图中选中的位置上,人脸服务没有找到人脸。\r\n"
     "怎么办:请在模板图中点一下带框的人脸重新选择,或者换一张模板图。"},
    {406,
     "发生了什么:在目标图中选中的位置上,人脸服务没有找到人脸。\r\n"
     "怎么办:请在目标图中点一下带框的人脸重新选择,或者换一张目标图。"},
    {500,
     "发生了什么:人脸服务正忙,暂时处理不了新的请求。\r\n"
     "怎么办:请等几秒钟后再试一次。"},
    {501,
     "发生了什么:人脸服务不认识这个请求地址,可能连接到了别的服务或不匹配的版本。\r\n"
     "怎么办:请重新安装 Quillmere 后再试。"},
    {502,
     "发生了什么:人脸服务内部出错。\r\n"
     "怎么办:请重试一次;若一再出现,请换一张图片,或查看服务日志"
     "(~/.local/state/quillmere/service.log)。"},
};

// Skips empty entries and joins the rest with CRLF: {"", "a", "b"} gives "a\r\nb", and all-empty
// input gives the empty list.
std::string AddressList(const std::vector<std::string>& addresses) {
    std::string list;
    for (const std::string& address : addresses) {
        if (address.empty()) {
            continue;
        }
        if (!list.empty()) {
            list += "\r\n";
        }
        list += address;
    }
    return list;
}

}  // namespace

int RefusalCode(const GbkText& reply) {
    // Empty replies and those over 16 KiB are not parsed and give 0.
    if (reply.empty() || reply.bytes().size() > kLongestRefusal) {
        return 0;
    }
    JsonDocument document;
    int code = 0;
    if (document.Parse(reply.bytes())) {
        // data.error_code is tried first; errno is read only when the former is missing, not a
        // number or out of range.
        for (const char* name : {"data.error_code", "errno"}) {
            if (document.TypeOf(name) != kJsonNumber) {
                continue;
            }
            const double value = document.GetMemberNumber(name);
            // Only whole numbers from 1 to 99999 count, so 0, 200.5 or NaN fall through to the
            // next name or to 0.
            if (std::isfinite(value) && value == std::floor(value) && value > 0 &&
                value < 100000) {
                code = static_cast<int>(value);
                break;
            }
        }
    }
    // Released whether or not Parse succeeded.
    document.Destroy();
    return code;
}

// The mark is ASCII, so it comes through the conversion to GBK unchanged and is filled there.
static std::string WithAddresses(std::string text, const std::vector<std::string>& addresses) {
    // Only the first mark is replaced.
    const std::size_t mark = text.find(kAddressMark);
    if (mark != std::string::npos) {
        const std::string list = AddressList(addresses);
        // Without an address the line that would hold it goes too.
        const std::size_t length = sizeof kAddressMark - 1 + (list.empty() ? 2 : 0);
        text.replace(mark, length, list);
    }
    return text;
}

static const char* ExplanationOf(int code) {
    for (const Explanation& entry : kExplanations) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    return nullptr;
}

// Same lookup and filling as RefusalExplanation, but from a code the caller already has and
// without GBK conversion.
std::string RefusalExplanationUtf8(int code, const std::vector<std::string>& addresses) {
    const char* text = ExplanationOf(code);
    return text == nullptr ? std::string() : WithAddresses(text, addresses);
}

GbkText RefusalExplanation(const GbkText& reply, const std::vector<std::string>& addresses) {
    const char* text = ExplanationOf(RefusalCode(reply));
    if (text == nullptr) {
        return {};
    }
    // The leading blank line separates the explanation from the message it is appended to.
    return GbkText("\r\n\r\n") + GbkText(WithAddresses(GbkFromUtf8(text).bytes(), addresses));
}

const std::vector<int>& ExplainedRefusalCodes() {
    // Built once on first use; initialisation of a function-local static is thread-safe in C++11
    // and later.
    static const std::vector<int> codes = [] {
        std::vector<int> all;
        for (const Explanation& entry : kExplanations) {
            all.push_back(entry.code);
        }
        return all;
    }();
    return codes;
}

}  // namespace quill
