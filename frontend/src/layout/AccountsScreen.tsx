import { AccountsPage } from '../components/settings/AccountsPage';
import { ApiKeyCredentialForm } from '../components/settings/ApiKeyCredentialForm';
import { OpenAiSignIn } from '../components/settings/OpenAiSignIn';

// The Accounts page with the ways a credential is added, as one screen.
export function AccountsScreen() {
  return (
    <AccountsPage
      addCredentialSlot={(onCredential) => (
        <>
          <ApiKeyCredentialForm onCredential={onCredential} />
          <OpenAiSignIn onCredential={onCredential} />
        </>
      )}
    />
  );
}
