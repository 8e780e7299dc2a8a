// The REST operation wrapper and the component's data, events and small operations (no network).
#include "KV_LineNotify.h"
#include "KV_RESTTools.h"
#include "KvConfig.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kv;

namespace {
std::u16string DefaultNotifyEndpoint() {
  return std::u16string(DefaultApiOrigin) + u"/api/notify";
}

// A component that counts its own destruction.
class TWatchedNotify : public TKavoLineNotify {
public:
  TWatchedNotify(TComponent* AOwner, int& Destroyed) : TKavoLineNotify(AOwner), FDestroyed(Destroyed) {}
  ~TWatchedNotify() override { ++FDestroyed; }

private:
  int& FDestroyed;
};
} // namespace

TEST(RestTools, MethodComesFromTheRequest) {
  TComponent Owner(nullptr);
  TKavoRestOperation Get(&Owner, TKvMethod::GET);
  EXPECT_EQ(Get.RequestMothod(), rmGET);
  TKavoRestCustom Plain(&Owner);
  EXPECT_EQ(Plain.RequestMothod(), rmGET); // the client's default
  const std::pair<TKvMethod, TRESTRequestMethod> Map[] = {{TKvMethod::POST, rmPOST},
                                                          {TKvMethod::PUT, rmPUT},
                                                          {TKvMethod::GET, rmGET},
                                                          {TKvMethod::DELETE, rmDELETE},
                                                          {TKvMethod::PATCH, rmPATCH}};
  for (auto [Kv, Rest] : Map)
    EXPECT_EQ(TKavoRestOperation(&Owner, Kv).RequestMothod(), Rest);
  // Changing the request directly shows through the property.
  Get.Request()->SetMethod(rmPATCH);
  EXPECT_EQ(Get.RequestMothod(), rmPATCH);
}

TEST(RestTools, CreationWiresAndRegistersTheParts) {
  TComponent Owner(nullptr);
  {
    TKavoRestCustom Rest(&Owner);
    EXPECT_EQ(Rest.Request()->Client(), Rest.Client());
    EXPECT_EQ(Rest.Request()->Response(), Rest.Response());
    EXPECT_EQ(Rest.Response()->ContentType(), u"");
    EXPECT_EQ(Rest.BaseURL(), u"");
    EXPECT_EQ(Rest.Client()->BaseURL(), u"");
    // Request and response are registered with the owner, the client is not.
    EXPECT_EQ(Owner.ComponentCount(), 2);
    EXPECT_EQ(Rest.Client()->Owner(), nullptr);
    EXPECT_EQ(Rest.Request()->Owner(), &Owner);
  }
  EXPECT_EQ(Owner.ComponentCount(), 0); // destroyed parts leave the registry
}

TEST(RestTools, AMethodOutsideTheEnumerationIsRefused) {
  EXPECT_THROW(RestMethod(static_cast<TKvMethod>(5)), Exception);
}

TEST(RestTools, OutlivesAnOwnerThatGoesFirst) {
  std::optional<TComponent> Owner(std::in_place, nullptr);
  TKavoRestOperation Rest(&*Owner, TKvMethod::GET);
  Owner.reset(); // detaches the request and response, which stay the wrapper's
  EXPECT_EQ(Rest.Request()->Owner(), nullptr);
  EXPECT_EQ(Rest.Response()->Owner(), nullptr);
  EXPECT_EQ(Rest.RequestMothod(), rmGET);
}

TEST(RestTools, SettersPointAtTheCallersPartsAndLinkTheRequest) {
  TKavoRestCustom Rest(nullptr);
  TRESTClient Client;
  TRESTResponse Response;
  TRESTRequest Request;
  Rest.SetClient(&Client);
  EXPECT_EQ(Rest.Request()->Client(), &Client);
  Rest.SetResponse(&Response);
  EXPECT_EQ(Rest.Request()->Response(), &Response);
  Rest.SetRequest(&Request);
  EXPECT_EQ(Rest.Request(), &Request);
  EXPECT_EQ(Request.Client(), &Client);
  EXPECT_EQ(Request.Response(), &Response);
  Rest.SetBaseURL(u"https://a.test/api");
  EXPECT_EQ(Client.BaseURL(), u"https://a.test/api");
}

TEST(RestTools, BaseURLStoresThenForwards) {
  TKavoRestOperation Rest(nullptr, TKvMethod::POST);
  Rest.SetBaseURL(u"https://example.test/api/notify");
  EXPECT_EQ(Rest.Client()->BaseURL(), u"https://example.test/api/notify");
  EXPECT_EQ(Rest.BaseURL(), u"https://example.test/api/notify");
  Rest.Client()->SetBaseURL(u"https://other.test/");
  EXPECT_EQ(Rest.BaseURL(), u"https://example.test/api/notify");
  EXPECT_EQ(Rest.Client()->BaseURL(), u"https://other.test"); // stored without the trailing "/"
  Rest.SetResource(u"x");
  EXPECT_EQ(Rest.Request()->Resource(), u"x");
}

TEST(RestTools, ExecuteFailureBecomesPlainExceptionWithSameMessage) {
  TKavoRestOperation Rest(nullptr, TKvMethod::POST);
  Rest.Request()->SetClient(nullptr); // makes the request itself raise
  try {
    Rest.Execute();
    FAIL() << "Execute did not raise";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), u"The request has no client");
  }
  // The exchange's failure passes through as it is, its kind kept.
  Rest.Request()->SetClient(Rest.Client());
  Rest.SetBaseURL(u"https://127.0.0.1:1");
  try {
    Rest.Execute();
    FAIL() << "Execute did not raise";
  } catch (const Exception& E) {
    const auto Failure = FindRESTFailure(E);
    ASSERT_TRUE(Failure.has_value()) << E.what();
    EXPECT_EQ(Failure->Kind(), TFailureKind::Connect);
    EXPECT_TRUE(Failure->IsTemporary());
  }
}

TEST(RestParams, AddParameterReplacesByNameAndGoesLast) {
  TRESTRequest Request;
  Request.AddParameter(u"a", u"1");
  Request.AddParameter(u"b", u"2");
  Request.AddParameter(u"A", u"3");
  ASSERT_EQ(Request.Params().Count(), 2);
  EXPECT_EQ(Request.Params()[0].Name, u"b");
  EXPECT_EQ(Request.Params()[1].Value, u"3");
  // AddItem updates in place.
  Request.Params().AddItem(u"B", u"4", pkGETorPOST);
  EXPECT_EQ(Request.Params()[0].Value, u"4");
}

TEST(RestParams, AuthParameterIsTransientAndUnique) {
  TRESTClient Client;
  TRESTRequest Request;
  Request.SetClient(&Client);
  Request.AddAuthParameter(u"Authorization", u"Bearer a", pkHTTPHEADER, poDoNotEncode);
  Request.AddParameter(u"message", u"m");
  Request.AddAuthParameter(u"authorization", u"Bearer b", pkHTTPHEADER, poDoNotEncode);
  ASSERT_EQ(Request.TransientParams().Count(), 1);
  EXPECT_EQ(Request.TransientParams()[0].Value, u"Bearer b");
  EXPECT_EQ(Request.TransientParams()[0].Options, poDoNotEncode | poTransient);
  Request.Params().Clear();
  EXPECT_EQ(Request.Params().Count(), 0);
  EXPECT_EQ(Request.TransientParams().Count(), 1);
  // Effective order: client's, request's, client's transient, request's transient.
  Client.Params().AddItem(u"c", u"1", pkGETorPOST);
  Client.TransientParams().AddItem(u"t", u"2", pkHTTPHEADER, poTransient);
  Request.AddParameter(u"C", u"3");
  const auto All = Request.EffectiveParams();
  ASSERT_EQ(All.size(), 3u);
  EXPECT_EQ(All[0].Name, u"C"); // the later one takes the earlier one's place
  EXPECT_EQ(All[0].Value, u"3");
  EXPECT_EQ(All[1].Name, u"t");
  EXPECT_EQ(All[2].Name, u"authorization");
}

TEST(Component, StartsWithItsDefaults) {
  TKavoLineNotify C;
  EXPECT_EQ(C.stickerId(), 0);
  EXPECT_EQ(C.stickerPackageId(), 0);
  EXPECT_EQ(C.Access_Token(), u"");
  EXPECT_EQ(C.Text().Count(), 0);
  EXPECT_EQ(C.imageFile(), u"");
  EXPECT_FALSE(C.About().empty());
  EXPECT_EQ(C.RestOperation().RequestMothod(), rmPOST);
  EXPECT_EQ(C.RestOperation().Client()->BaseURL(), DefaultNotifyEndpoint());
  EXPECT_EQ(C.NotifyEndpoint(), DefaultNotifyEndpoint());
  EXPECT_EQ(C.StatusEndpoint(), std::u16string(DefaultApiOrigin) + u"/api/status");
  // Request and response are registered with the component.
  EXPECT_EQ(C.ComponentCount(), 2);
}

TEST(Component, ApiOriginMovesBothEndpoints) {
  TKavoLineNotify C;
  C.SetApiOrigin(u" https://127.0.0.1:8443/ ");
  EXPECT_EQ(C.NotifyEndpoint(), u"https://127.0.0.1:8443/api/notify");
  EXPECT_EQ(C.StatusEndpoint(), u"https://127.0.0.1:8443/api/status");
  EXPECT_EQ(C.RestOperation().Client()->BaseURL(), u"https://127.0.0.1:8443/api/notify");
}

TEST(Component, TextAssignmentChangesOnlyWhenTheTextFormDiffers) {
  TKavoLineNotify C;
  C.Text().Add(u"a");
  EXPECT_EQ(C.Text().Text(), u"a\r\n");
  int Changes = 0;
  C.Text().SetOnChange([&] { ++Changes; });
  TStringList* const Own = &C.Text();

  C.SetText(TStringList{u"a"});
  EXPECT_EQ(Changes, 0);
  // An item holding a line break has the same text form as two items: still untouched.
  C.Text().Add(u"b");
  Changes = 0;
  C.SetText(TStringList{u"a\r\nb"});
  EXPECT_EQ(Changes, 0);
  EXPECT_EQ(C.Text().Count(), 2);

  C.SetText(TStringList{u"a", u"b", u""}); // differs only in a trailing empty line
  EXPECT_EQ(Changes, 1);
  EXPECT_EQ(C.Text().Count(), 3);
  EXPECT_EQ(&C.Text(), Own); // the component keeps its own list
}

TEST(Component, ClearParamsKeepsTheAuthorizationHeader) {
  TKavoLineNotify C;
  C.ClearParams(); // never sent anything: fine
  TRESTRequest& R = *C.RestOperation().Request();
  EXPECT_EQ(R.Params().Count(), 0);
  R.AddParameter(u"message", u"x");
  R.AddAuthParameter(u"Authorization", u"Bearer t", pkHTTPHEADER, poDoNotEncode);
  C.ClearParams();
  EXPECT_EQ(R.Params().Count(), 0);
  EXPECT_EQ(R.TransientParams().Count(), 1);
}

TEST(Component, LivesAsLongAsItsOwnerUnlessItGoesFirst) {
  int Destroyed = 0;
  {
    TComponent Form(nullptr);
    auto* First = new TWatchedNotify(&Form, Destroyed);
    new TWatchedNotify(&Form, Destroyed);
    EXPECT_EQ(First->ComponentCount(), 2); // its own request and response
    delete First;                          // goes first and leaves the form
    EXPECT_EQ(Destroyed, 1);
    EXPECT_EQ(Form.ComponentCount(), 1);
    auto Held = std::make_unique<TWatchedNotify>(&Form, Destroyed);
    Held.reset(); // a holder that ends before the owner
    EXPECT_EQ(Destroyed, 2);
    EXPECT_EQ(Form.ComponentCount(), 1);
  }
  EXPECT_EQ(Destroyed, 3); // the form deleted the one handed to it
}

TEST(Component, DestroysCleanlyAfterAFailedRequestAndWithHandlers) {
  // With unassigned events, and after a failed exchange (no transport reachable): the sanitizer run
  // shows that nothing is freed twice or touched after it was freed.
  for (bool WithHandler : {false, true}) {
    auto C = std::make_unique<TKavoLineNotify>();
    int Events = 0;
    if (WithHandler)
      C->SetOnAfterValidateAccessToken(
          [&](TObject*, int, const std::u16string&, TStringList&, TStringList&) { ++Events; });
    C->SetApiOrigin(u"https://127.0.0.1:1");
    C->RestOperation().Client()->SetConnectTimeout(2000);
    EXPECT_THROW(C->ValidateAccessToken(), Exception);
    EXPECT_EQ(Events, 0);
    C.reset();
  }
}

TEST(Component, BlankInputsAreReportedThroughTheEvent) {
  TKavoLineNotify C;
  int Events = 0;
  int Status = -1;
  std::u16string Text;
  TStringList Header;
  TStringList* Passed = nullptr;
  C.SetOnAfterSendMessage(
      [&](TObject* Sender, int S, const std::u16string& T, TStringList& H, TStringList& B) {
        ++Events;
        EXPECT_EQ(Sender, &C);
        Status = S;
        Text = T;
        Header = H;
        Passed = &H;
        EXPECT_EQ(B.Count(), 0);
      });
  C.SetAccess_Token(u"   ");
  C.Text().Add(u"\r\n");
  C.SendMessage();
  EXPECT_EQ(Events, 1);
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(Text, u"-");
  EXPECT_EQ(Header, (TStringList{u"Access Token can not be Empty!", u"Text can not be Empty!"}));
  EXPECT_NE(Passed, nullptr); // the component's own list, not a copy
  EXPECT_EQ(C.RestOperation().Request()->TransientParams().Count(), 0); // nothing was built
}
