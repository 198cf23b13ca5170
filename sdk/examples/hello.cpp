// A first TARN client program: logs in to a branch gateway as an operator,
// prints the gateway's version and network type, and logs out.
// Usage: tarnclient-hello HOST PORT USER   (the password in $TARN_PASSWORD)
#include <tarnclient/client.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT USER   (the password in $TARN_PASSWORD)\n", argv[0]);
        return 2;
    }
    tarn::sdk::ClientOptions options;
    options.host = argv[1];
    options.port = atoi(argv[2]);

    tarn::sdk::Client client;
    if (client.Connect(options) != tarn::sdk::kOk) {
        fprintf(stderr, "cannot connect: %s\n", client.Error().c_str());
        return 1;
    }
    tarn::sdk::LoginRequest login;
    login.user = argv[3];
    const char* password = getenv("TARN_PASSWORD");
    login.password = password ? password : "";
    tarn::sdk::LoginResult result;
    if (client.Login(login, &result) != tarn::sdk::kOk) {
        fprintf(stderr, "login: %s\n", client.Error().c_str());
        return 1;
    }
    printf("logged in as %s, session %s\n", client.User().c_str(), result.session_id.c_str());

    tarn::sdk::GatewayInfo info;
    if (client.GetInfo(&info) != tarn::sdk::kOk) {
        fprintf(stderr, "gateway information: %s\n", client.Error().c_str());
        client.Logout();
        return 1;
    }
    printf("gateway version %s, network type %c\n", info.version.c_str(), info.net_type);
    return client.Logout() == tarn::sdk::kOk ? 0 : 1;
}
